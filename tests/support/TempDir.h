#ifndef ZORVEK_TESTS_SUPPORT_TEMPDIR_H
#define ZORVEK_TESTS_SUPPORT_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zorvek {
namespace test {

// A scratch folder of its own for the files a test writes (mkdtemp under /tmp), removed with the
// object, so that test programs running side by side never share a file.
class TempDir {
public:
  TempDir() {
    char name[] = "/tmp/zorvek_test_XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("TempDir: mkdtemp failed");
    mPath = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return mPath; }
  // Writes text into the file name of this folder; returns the file's path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = mPath + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

private:
  std::string mPath;
};

}  // namespace test
}  // namespace zorvek

#endif
