#include "zorvek/input/CalibrationNesting.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <vector>

namespace zorvek {
namespace input {

namespace {

// Thrown inside the scan when a level beyond the limit opens.
struct TooDeep {
  size_t line;
};

// Thrown for YAML whose nesting the scan cannot be sure to read as the parser does.
struct Unsure {
  size_t line;
  const char* what;
};

// Position in the text with its line number; the scanners below step through it.
class Cursor {
public:
  Cursor(const std::string& text, int maxDepth) : mText(text), mMax(maxDepth) {}

  bool done() const { return mPos >= mText.size(); }
  char at() const { return done() ? '\0' : mText[mPos]; }
  char at(size_t ahead) const { return mPos + ahead < mText.size() ? mText[mPos + ahead] : '\0'; }
  bool startsWith(const char* s) const { return mText.compare(mPos, std::strlen(s), s) == 0; }
  bool lineEnd() const { return done() || at() == '\n'; }
  size_t pos() const { return mPos; }
  void step() {
    if (at() == '\n') ++mLine;
    ++mPos;
  }
  // Steps over letters, digits and the characters of extra, within the line.
  void skipWord(const char* extra) {
    while (!lineEnd() && (std::isalnum(static_cast<unsigned char>(at())) || std::strchr(extra, at()) != nullptr)) step();
  }
  void skipToLineEnd() {
    while (!lineEnd()) step();
  }
  // Steps past the opening `skip` bytes, then past the next occurrence of s, or to the end.
  void skipPast(size_t skip, const char* s) {
    for (; skip > 0 && !done(); --skip) step();
    while (!done() && !startsWith(s)) step();
    for (size_t n = std::strlen(s); n > 0 && !done(); --n) step();
  }
  void check(size_t depth) const {
    if (depth > static_cast<size_t>(mMax)) throw TooDeep{mLine};
  }
  [[noreturn]] void unsure(const char* what) const { throw Unsure{mLine, what}; }

  // A quoted string from its opening quote. With escapes (YAML, JSON), double quotes take
  // backslash escapes and single quotes a doubled quote; XML attribute values take neither (the
  // parsers' own rules). A string ends at its line's end at the latest, where the parsers stop
  // with an error.
  void skipQuoted(bool escapes) {
    const char q = at();
    step();
    while (!lineEnd()) {
      if (escapes && q == '"' && at() == '\\' && at(1) != '\n' && at(1) != '\0') {
        step();
      } else if (escapes && q == '\'' && at() == '\'' && at(1) == '\'') {
        step();
      } else if (at() == q) {
        step();
        return;
      }
      step();
    }
  }

private:
  const std::string& mText;
  const int mMax;
  size_t mPos = 0;
  size_t mLine = 1;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// JSON: '[' and '{' open a level; strings and // and /* */ comments are skipped. The parser
// reads a key from its quote to the next one, a value string with backslash escapes.
void scanJson(Cursor& c) {
  std::vector<char> open;
  bool keyNext = false;
  while (!c.done()) {
    const char ch = c.at();
    if (ch == '"') {
      c.skipQuoted(!keyNext);
      keyNext = false;
      continue;
    }
    if (c.startsWith("//")) {
      c.skipToLineEnd();
      continue;
    }
    if (c.startsWith("/*")) {
      c.skipPast(2, "*/");
      continue;
    }
    if (ch == '[' || ch == '{') {
      open.push_back(ch);
      c.check(open.size());
      keyNext = ch == '{';
    } else if (ch == ']' || ch == '}') {
      // A close of the other kind closes nothing here: the count errs high.
      if (!open.empty() && (ch == ']') == (open.back() == '[')) open.pop_back();
      keyNext = false;
    } else if (ch == ',') {
      keyNext = !open.empty() && open.back() == '{';
    } else if (ch == ':') {
      keyNext = false;
    }
    c.step();
  }
}

// XML: every '<' that starts no end tag, comment or processing instruction opens an element;
// "</" and "/>" close one. Attribute values (quoted after '=') are skipped.
void scanXml(Cursor& c) {
  size_t depth = 0;
  while (!c.done()) {
    if (c.startsWith("<!--")) {
      c.skipPast(4, "-->");
    } else if (c.startsWith("<?")) {
      c.skipPast(2, "?>");
    } else if (c.startsWith("</")) {
      if (depth > 0) --depth;
      c.step();
    } else if (c.at() == '<') {
      c.check(++depth);
      c.step();
      // The tag up to its '>' (or a '<', which opens the next): "/>" closes the element again.
      bool afterEquals = false;
      while (!c.done() && c.at() != '>' && c.at() != '<') {
        if (afterEquals && (c.at() == '"' || c.at() == '\'')) {
          c.skipQuoted(false);
          afterEquals = false;
          continue;
        }
        if (c.at() == '=') {
          afterEquals = true;
        } else if (!isBlank(c.at()) && c.at() != '\n') {
          afterEquals = false;
        }
        if (c.startsWith("/>") && depth > 0) --depth;
        c.step();
      }
    } else if (c.at() == '"' || c.at() == '\'') {
      // Text in quotes may be a string to the parser: an end tag in it closes nothing here, so
      // that the count errs high whether or not it is one.
      const char q = c.at();
      c.step();
      while (!c.done() && c.at() != q) {
        if (c.at() == '\\') c.step();
        if (c.at() == '<' && c.at(1) != '/' && c.at(1) != '!' && c.at(1) != '?') c.check(++depth);
        c.step();
      }
      c.step();
    } else {
      c.step();
    }
  }
}

// YAML, read as OpenCV's parser reads it: block collections nest by indentation and inline
// ("key: key: value", "- - value", "-[...]"), flow collections by brackets. A block value that
// starts with no bracket, quote, '-' or '!' is a plain scalar to the line's end (brackets, quotes
// and '#' included), a ':' in it ending a key; so is a comment that does not fill its line (the
// parser takes a '#' after a tag or anchor as text). Flow collections are read strictly: where
// the parser's reading is not certain (a tag, anchor or alias inside one, a key that is not plain
// text, a missing ',', text after a closed value) the text is refused rather than guessed at.
class YamlScan {
public:
  explicit YamlScan(Cursor& c) : mC(c) {}

  void run() {
    while (!mC.done()) {
      line();
      if (!mC.done()) mC.step();  // the line break
    }
  }

private:
  void line() {
    mLineStart = mC.pos();
    while (mC.at() == ' ') mC.step();
    const char first = mC.at();
    if (mC.lineEnd() || isBlank(first) || first == '#') return mC.skipToLineEnd();
    // Directives and document markers (the layout check allows them in column 0 only).
    if (column() == 0 && (first == '%' || mC.startsWith("---"))) return mC.skipToLineEnd();
    // Blocks at this indentation or deeper are closed; a sequence entry sits one step below a
    // map key of the same column ("key:" then "- x" on the next line at the same indentation).
    const size_t key = 2 * column() + (first == '-' ? 1 : 0);
    while (!mBlocks.empty() && mBlocks.back() > key) mBlocks.pop_back();
    value();
  }

  // The rest of a line from a block value start.
  void value() {
    for (;;) {
      while (!mC.lineEnd() && isBlank(mC.at())) mC.step();
      if (mC.lineEnd()) return;
      const char ch = mC.at();
      const size_t tokenColumn = column();
      if (ch == '-') {
        openBlock(2 * tokenColumn + 1);
        mC.step();
      } else if (ch == '[' || ch == '{') {
        flow();
        return afterValue();
      } else if (ch == '"' || ch == '\'') {
        mC.skipQuoted(true);
        return afterValue();
      } else if (ch == '!') {  // a tag; one that ends in ':' is read as a key
        mC.step();
        mC.skipWord("_.-!^/");
        if (mC.at() == ':') {
          openBlock(2 * tokenColumn);
          mC.step();
        } else if (!mC.lineEnd() && !isBlank(mC.at())) {
          mC.unsure("a tag of other characters than letters, digits and _.-!^/");
        }
      } else if (ch == '&' || ch == '*') {
        mC.unsure("an anchor or alias");
      } else {
        // A plain scalar; a ':' ends a key and starts its value.
        while (!mC.lineEnd() && mC.at() != ':') mC.step();
        if (mC.lineEnd()) return;
        openBlock(2 * tokenColumn);
        mC.step();
      }
    }
  }

  // After a quoted string or flow collection only a comment may follow on the line, read as
  // plain text (a ':' in it still ends a key).
  void afterValue() {
    while (!mC.lineEnd() && isBlank(mC.at())) mC.step();
    if (mC.at() == '#') return value();
    if (!mC.lineEnd()) mC.unsure("text after a quoted string or flow collection");
  }

  // A flow collection from its opening bracket to the matching close, across lines: values are
  // flow collections, quoted strings or plain text up to a ',' or the close, keys plain text up
  // to their ':'; comments start where a value or key would.
  void flow() {
    std::vector<char> open;
    enum { Value, Key, After } state = Value;
    while (!mC.done()) {
      const char ch = mC.at();
      if (isBlank(ch) || ch == '\n') {
        mC.step();
        if (ch == '\n') mLineStart = mC.pos();
        continue;
      }
      if ((ch == ']' || ch == '}') && (state != Key || ch == '}')) {
        if ((ch == ']') != (open.back() == '[')) mC.unsure("a flow collection closed by the other bracket");
        open.pop_back();
        mC.step();
        if (open.empty()) return;
        state = After;
        continue;
      }
      if (state == After) {
        if (ch != ',') mC.unsure("flow elements without a ',' between them");
        state = open.back() == '{' ? Key : Value;
        mC.step();
      } else if (ch == '#') {
        mC.skipToLineEnd();
      } else if (state == Key) {
        mC.skipWord("_.- ");
        if (mC.at() != ':') mC.unsure("a flow map key that is not plain text before a ':'");
        mC.step();
        state = Value;
      } else if (ch == '[' || ch == '{') {
        open.push_back(ch);
        mC.check(mBlocks.size() + open.size());
        state = ch == '{' ? Key : Value;
        mC.step();
      } else if (ch == '"' || ch == '\'') {
        mC.skipQuoted(true);
        state = After;
      } else if (ch == '!' || ch == '&' || ch == '*') {
        mC.unsure("a tag, anchor or alias inside a flow collection");
      } else {
        while (!mC.lineEnd() && std::strchr(",[]{}:", mC.at()) == nullptr) mC.step();
        if (mC.at() == '[' || mC.at() == '{' || mC.at() == ':') mC.unsure("a bracket or ':' inside a plain flow value");
        state = After;
      }
    }
  }

  void openBlock(size_t key) {
    if (!mBlocks.empty() && mBlocks.back() >= key) return;  // the collection already open here
    mBlocks.push_back(key);
    mC.check(mBlocks.size());
  }

  size_t column() const { return mC.pos() - mLineStart; }

  Cursor& mC;
  size_t mLineStart = 0;
  // Open block collections, innermost last: 2 x column for a map, 2 x column + 1 for a sequence.
  std::vector<size_t> mBlocks;
};

}  // namespace

std::string calibrationNestingProblem(const std::string& text, CalibrationFormat format, int maxDepth) {
  // The parsers skip what follows a carriage return on its line, brackets included; only the one
  // before a line break is taken.
  for (size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] != '\n') {
      return "has a carriage return inside a line (line " +
             std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n')) + ")";
    }
  }
  Cursor c(text, maxDepth);
  try {
    switch (format) {
      case CalibrationFormat::Json: scanJson(c); break;
      case CalibrationFormat::Xml: scanXml(c); break;
      case CalibrationFormat::Yaml: YamlScan(c).run(); break;
    }
  } catch (const TooDeep& e) {
    return "nests deeper than " + std::to_string(maxDepth) + " levels (line " + std::to_string(e.line) + ")";
  } catch (const Unsure& e) {
    return std::string("holds YAML whose nesting is not read before parsing: ") + e.what + " (line " +
           std::to_string(e.line) + ")";
  }
  return std::string();
}

}  // namespace input
}  // namespace zorvek
