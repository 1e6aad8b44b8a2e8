/*
 * Gives the fuzz targets a folder of their own on disk and turns their input bytes into files
 * there. Both ways of writing end in the byte version of writeFile, which asks scratchDir() for
 * the folder, so the first write creates it. Failures of the set-up or of a write abort the
 * process, so they can't pass for an input that a reader refused.
 */
#include "FuzzSupport.h"

#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace zorvek {
namespace fuzz {

void quiet() {
  // The initialiser of a local static runs once, so later calls only test that it is done.
  static const bool done = [] {
    std::cerr.setstate(std::ios::badbit);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)done;
}

namespace {

// Removed with everything in it when the process ends normally.
struct ScratchDir {
  ScratchDir() {
    path = "/tmp/zorvek_fuzz_" + std::to_string(::getpid()) + "_XXXXXX";
    // mkdtemp overwrites the six X in place, so path holds the real folder name from here on.
    if (!::mkdtemp(&path[0])) {
      std::perror("mkdtemp");
      std::abort();
    }
  }
  ~ScratchDir() {
    // With an error code remove_all reports failures there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& scratchDir() {
  static const ScratchDir dir;
  return dir.path;
}

std::string copyDataFile(const std::string& name) {
  std::ifstream in(std::string(ZORVEK_FUZZ_DATA_DIR) + "/" + name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened and one with no bytes both give an empty text and stop here.
  if (text.empty()) {
    std::fprintf(stderr, "cannot read the data file %s\n", name.c_str());
    std::abort();
  }
  return writeFile(name, text);
}

std::string writeFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = scratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a late write error is seen by the test below.
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

std::string writeFile(const std::string& name, const std::string& text) {
  return writeFile(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace fuzz
}  // namespace zorvek
