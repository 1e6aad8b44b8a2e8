#ifndef ZORVEK_EXAMPLES_COMMANDLINE_H
#define ZORVEK_EXAMPLES_COMMANDLINE_H

#include <stdexcept>
#include <string>
#include <vector>

namespace examples {

// A bad command line: unknown option, missing or malformed value, value out of range.
class UsageError : public std::runtime_error {
public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// Small parser of long options: "--name value", "--name=value" and value-less flags. Each
// option writes into a variable of the caller, which holds the default until parse() sees the
// option. Positional arguments are refused.
class CommandLine {
public:
  CommandLine(std::string program, std::string summary);

  void addInt(const std::string& name, int* value, const std::string& metavar, const std::string& help, int min,
              int max);
  void addDouble(const std::string& name, double* value, const std::string& metavar, const std::string& help,
                 double min, double max);
  void addString(const std::string& name, std::string* value, const std::string& metavar, const std::string& help);
  void addFlag(const std::string& name, bool* value, const std::string& help);

  // Parses argv[1 .. argc-1]. Returns false when --help (or -h) was given, true otherwise.
  // Throws UsageError naming the option and what is wrong; options before the bad one may
  // already have been written.
  bool parse(int argc, const char* const* argv);

  // The --help text: summary, then one line per option with its default.
  std::string usage() const;
  const std::string& program() const { return mProgram; }

private:
  enum class Kind { Int, Double, String, Flag };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string metavar;
    std::string help;
    double min;
    double max;
    std::string defaultText;
  };

  void add(Option option);
  const Option* find(const std::string& name) const;
  void assign(const Option& option, const std::string& text) const;

  std::string mProgram;
  std::string mSummary;
  std::vector<Option> mOptions;
};

// Makes `dir` ready for the pictures of a run given with --`option`: creates it, checks that a
// file can be written in it, and removes the frame_NNNN.png files (four or more digits) of an
// earlier run, so that a shorter run leaves no stale frames beside its own; nothing else in the
// folder is touched. Throws UsageError naming the folder when it cannot be created or written.
void prepareOutputFolder(const std::string& option, const std::string& dir);

}  // namespace examples

#endif
