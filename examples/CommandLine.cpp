/*
 * Turns argv into typed values in the caller's variables and readies a folder for output frames.
 * The add functions reduce each option to one record holding an untyped pointer, a range and the
 * default as text. parse() looks a name up with find() and passes the text to assign(), which
 * converts, checks and stores it; usage() prints the same records. Options must therefore be
 * registered before either is called.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <system_error>
#include <utility>

namespace examples {

namespace {

// Ten significant digits show any 32-bit int in full; the stream's default of six would print
// 2147483647 as 2.14748e+09.
std::string formatNumber(double v) {
  std::ostringstream s;
  s << std::setprecision(10) << v;
  return s.str();
}

}  // namespace

CommandLine::CommandLine(std::string program, std::string summary)
    : mProgram(std::move(program)), mSummary(std::move(summary)) {}

void CommandLine::add(Option option) {
  if (find(option.name) != nullptr) throw std::logic_error("CommandLine: option --" + option.name + " added twice");
  mOptions.push_back(std::move(option));
}

void CommandLine::addInt(const std::string& name, int* value, const std::string& metavar, const std::string& help,
                         int min, int max) {
  // The default text is read from the variable now, so it must be set before registration. The
  // pointer is kept, so the variable must outlive parse().
  add({name, Kind::Int, value, metavar, help, double(min), double(max), std::to_string(*value)});
}

void CommandLine::addDouble(const std::string& name, double* value, const std::string& metavar,
                            const std::string& help, double min, double max) {
  add({name, Kind::Double, value, metavar, help, min, max, formatNumber(*value)});
}

void CommandLine::addString(const std::string& name, std::string* value, const std::string& metavar,
                            const std::string& help) {
  add({name, Kind::String, value, metavar, help, 0.0, 0.0, *value});
}

void CommandLine::addFlag(const std::string& name, bool* value, const std::string& help) {
  add({name, Kind::Flag, value, "", help, 0.0, 0.0, ""});
}

// The result points into mOptions, so a later add() may invalidate it.
const CommandLine::Option* CommandLine::find(const std::string& name) const {
  for (const Option& o : mOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// The cast of the target relies on each add function pairing its kind with the matching pointer
// type. Numbers and strings are stored only after their checks, so a rejected value leaves the
// variable as it was.
void CommandLine::assign(const Option& option, const std::string& text) const {
  const std::string where = "--" + option.name;
  switch (option.kind) {
    case Kind::Int: {
      // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good
      // value.
      errno = 0;
      char* end = nullptr;
      const long v = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0') throw UsageError(where + ": '" + text + "' is not an integer");
      // On overflow strtol returns the nearest long, which could equal the limit where long has 32
      // bits; hence the errno test.
      if (errno == ERANGE || v < option.min || v > option.max)
        throw UsageError(where + ": " + text + " is outside " + formatNumber(option.min) + " .. " +
                         formatNumber(option.max));
      *static_cast<int*>(option.target) = static_cast<int>(v);
      break;
    }
    case Kind::Double: {
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // strtod accepts "inf" and "nan" and turns overflow into infinity; isfinite refuses all
      // three.
      if (text.empty() || *end != '\0' || !std::isfinite(v))
        throw UsageError(where + ": '" + text + "' is not a number");
      if (v < option.min || v > option.max)
        throw UsageError(where + ": " + text + " is outside " + formatNumber(option.min) + " .. " +
                         formatNumber(option.max));
      *static_cast<double*>(option.target) = v;
      break;
    }
    case Kind::String:
      if (text.empty()) throw UsageError(where + ": the value must not be empty");
      *static_cast<std::string*>(option.target) = text;
      break;
    case Kind::Flag:
      *static_cast<bool*>(option.target) = true;
      break;
  }
}

bool CommandLine::parse(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return false;
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) throw UsageError("unexpected argument '" + arg + "'");

    // Only the first '=' splits: "--output=a=b" gives name "output" and value "a=b".
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Option* option = find(name);
    if (option == nullptr) throw UsageError("unknown option '--" + name + "'");

    if (option->kind == Kind::Flag) {
      if (eq != std::string::npos) throw UsageError("--" + name + " takes no value");
      assign(*option, "");
    } else if (eq != std::string::npos) {
      assign(*option, arg.substr(eq + 1));
    } else {
      if (i + 1 >= argc) throw UsageError("--" + name + " needs a value (" + option->metavar + ")");
      // The next argument is taken whatever it looks like, so "--seed -5" reaches the range check
      // as -5.
      assign(*option, argv[++i]);
    }
  }
  return true;
}

std::string CommandLine::usage() const {
  std::ostringstream s;
  s << "Usage: " << mProgram << " [OPTIONS]\n" << mSummary << "\n\nOptions:\n";
  for (const Option& o : mOptions) {
    const std::string left = "--" + o.name + (o.metavar.empty() ? "" : " " + o.metavar);
    s << "  " << std::left << std::setw(26) << left << o.help;
    if (o.kind != Kind::Flag && !o.defaultText.empty()) s << " (default " << o.defaultText << ")";
    s << "\n";
  }
  s << "  " << std::left << std::setw(26) << "--help" << "show this text and exit\n";
  return s.str();
}

void prepareOutputFolder(const std::string& option, const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string where = "--" + option + ": '" + dir + "' ";
  std::error_code ec;
  const fs::path folder(dir);
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) throw UsageError(where + "exists and is not a directory");
  fs::create_directories(folder, ec);
  if (ec) throw UsageError(where + "cannot be created (" + ec.message() + ")");

  const fs::path probe = folder / ".write-check";
  bool writable = false;
  {
    // The inner scope closes the probe before it is removed. The flush pushes the buffered byte
    // out, so a failed write shows here.
    std::ofstream out(probe);
    writable = bool(out << "x") && bool(out.flush());
  }
  fs::remove(probe, ec);
  if (!writable) throw UsageError(where + "is not writable");

  // The earlier frames are gathered first, then removed, so that the listing does not change
  // while it is read.
  const std::regex frameName("frame_[0-9]{4,}\\.png");
  std::vector<fs::path> stale;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code keeps a failed type query on one entry from ending the loop, which stops on
    // ec.
    std::error_code typeError;
    // The whole name must match: frame_0012.png is collected, frame_012.png is not.
    if (it->is_regular_file(typeError) && std::regex_match(it->path().filename().string(), frameName))
      stale.push_back(it->path());
  }
  if (ec) throw UsageError(where + "cannot be read (" + ec.message() + ")");
  for (const fs::path& file : stale) {
    // A file that has already vanished sets no error here.
    fs::remove(file, ec);
    if (ec) throw UsageError(where + "holds an earlier " + file.filename().string() + " that cannot be removed");
  }
}

}  // namespace examples
