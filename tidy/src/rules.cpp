#include "tidy/rules.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quorv::tidy {
namespace {

namespace fs = std::filesystem;

// The cast matters: std::isalnum is undefined for negative values, which a plain char may hold for
// non-ASCII bytes. The same goes for the other cctype calls below.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> tails) {
  return std::ranges::any_of(tails, [&](std::string_view t) { return path.ends_with(t); });
}
// The root's own CMakeLists.txt has no slash before it, so it is compared whole. Elsewhere the
// slash is part of the tail, which keeps a name like OldCMakeLists.txt from matching.
bool is_cmake(std::string_view path) {
  return path == "CMakeLists.txt" || ends_with_any(path, {"/CMakeLists.txt", ".cmake"});
}
bool is_header(std::string_view path) { return ends_with_any(path, {".h", ".hpp"}); }
bool is_cpp(std::string_view path) { return ends_with_any(path, {".h", ".hpp", ".cpp", ".cc"}); }

// Line numbers of offsets into one text.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // Counts the line starts at or before the offset, which is the 1-based line number. For "a\nb"
  // the starts are 0 and 2: offset 1, the newline, gives 1 and offset 2 gives 2.
  int at(std::size_t offset) const {
    return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

 private:
  std::vector<std::size_t> starts_;
};

struct Comment {
  // Where the comment starts in the original text; for a block comment, where this line of it
  // starts. It is kept so that a finding can name the line.
  std::size_t offset;
  std::string text;  // without the comment marks
};

// A C++ text with its comments, string and character literals and preprocessor lines blanked to
// spaces (quotes and newlines kept, so offsets match the original), and its comments line by line.
struct Split {
  std::string code;
  std::vector<Comment> comments;
};

// Makes one pass from left to right. Decisions read the untouched text t and only s.code is
// overwritten, so looking back at earlier characters still works after they were blanked.
Split split_cpp(std::string_view t) {
  Split s{std::string(t), {}};
  const std::size_t n = t.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < std::min(to, n); ++k) {
      if (s.code[k] != '\n') s.code[k] = ' ';
    }
  };
  // Skips a quoted literal's body from `i` (just past the opening quote); returns the offset of
  // the closing quote, or of the line's end when there is none.
  auto literal_end = [&](std::size_t i, char quote) {
    while (i < n && t[i] != quote && t[i] != '\n') i += t[i] == '\\' ? 2 : 1;
    // A backslash moves two characters on, which steps over an escaped quote or a newline joined
    // by the backslash. At the end of the text that jump can pass n, hence the clamp.
    return std::min(i, n);
  };
  // True while only white space has been seen on the current line, so an indented # still opens a
  // directive but one in the middle of a line does not.
  bool line_start = true;
  std::size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (space(c)) {
      ++i;
      continue;
    }
    // A directive runs on over lines that end in a backslash, with or without a carriage return
    // after it. Without this, the second line of a macro definition could be taken for a
    // declaration or a body.
    if (line_start && c == '#') {
      std::size_t e = i;
      for (;;) {
        const std::size_t nl = t.find('\n', e);
        if (nl == std::string_view::npos) {
          e = n;
          break;
        }
        std::size_t last = nl;
        if (last > e && t[last - 1] == '\r') --last;
        if (last > e && t[last - 1] == '\\') {
          e = nl + 1;
          continue;
        }
        e = nl;
        break;
      }
      blank(i, e);
      i = e;
      // The index now stands on the newline or at the end, so the newline branch handles the next
      // line as usual.
      continue;
    }
    line_start = false;
    const char next = i + 1 < n ? t[i + 1] : '\0';
    if (c == '/' && next == '/') {
      std::size_t e = t.find('\n', i);
      if (e == std::string_view::npos) e = n;
      s.comments.push_back({i, std::string(t.substr(i + 2, e - i - 2))});
      blank(i, e);
      i = e;
      continue;
    }
    if (c == '/' && next == '*') {
      const std::size_t close = t.find("*/", i + 2);
      const std::size_t body_end = close == std::string_view::npos ? n : close;
      const std::size_t e = close == std::string_view::npos ? n : close + 2;
      // Each line of a block comment becomes a Comment of its own, so a numbered step deep inside
      // is reported at its own line. The end is clamped to body_end, and stepping to nl + 1 from
      // there ends the loop, also for an empty body.
      std::size_t line = i + 2;
      while (line <= body_end) {
        std::size_t nl = t.find('\n', line);
        if (nl == std::string_view::npos || nl > body_end) nl = body_end;
        std::string_view text = t.substr(line, nl - line);
        while (!text.empty() && (space(text.front()) || text.front() == '*')) text.remove_prefix(1);
        s.comments.push_back({line, std::string(text)});
        line = nl + 1;
      }
      blank(i, e);
      i = e;
      continue;
    }
    if (c == '"') {
      std::size_t b = i;
      while (b > 0 && ident_char(t[b - 1])) --b;
      // The whole identifier before the quote must be a raw-string prefix; a longer name that
      // merely ends in R does not count.
      const std::string_view prefix = t.substr(b, i - b);
      if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") {
        const std::size_t open = t.find('(', i);
        // A raw string ends at its own delimiter and ignores escapes. For R"x(a)")x" the close is
        // )x", so the earlier )" inside the body does not end it.
        const std::string close =
            ")" + std::string(t.substr(i + 1, open == std::string_view::npos ? 0 : open - i - 1)) + "\"";
        const std::size_t end = open == std::string_view::npos ? std::string_view::npos : t.find(close, open);
        const std::size_t e = end == std::string_view::npos ? n : end + close.size();
        // Starts after the opening quote and stops before the closing one, so both quotes stay in
        // the code. classify and declared_function look for them.
        blank(i + 1, e - 1);
        i = e;
        continue;
      }
      const std::size_t e = literal_end(i + 1, '"');
      blank(i + 1, e);
      i = e + 1;
      continue;
    }
    if (c == '\'') {
      // A digit separator when the token it sits in is a number: 1'000'000.
      std::size_t b = i;
      while (b > 0 && (ident_char(t[b - 1]) || t[b - 1] == '\'')) --b;
      // For 1'000'000 the walk back from either separator passes digits and quotes to the leading
      // 1, so the quote is no literal. For u8'a' it reaches u, and the character literal is
      // blanked.
      if (b < i && std::isdigit(static_cast<unsigned char>(t[b])) != 0) {
        ++i;
        continue;
      }
      const std::size_t e = literal_end(i + 1, '\'');
      blank(i + 1, e);
      i = e + 1;
      continue;
    }
    ++i;
  }
  return s;
}

// The offset just past the parenthesis that closes the one at `open`, or npos.
std::size_t close_paren(std::string_view code, std::size_t open) {
  // Expects `open` to be at a parenthesis. Counting is enough because parentheses inside literals
  // and comments have already been blanked.
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

std::size_t skip_space(std::string_view code, std::size_t i) {
  while (i < code.size() && space(code[i])) ++i;
  return i;
}

// Gives an empty view when no identifier character stands at `i`. `i` may equal the size but not
// exceed it, since substr throws beyond that.
std::string_view word_at(std::string_view code, std::size_t i) {
  std::size_t e = i;
  while (e < code.size() && ident_char(code[e])) ++e;
  return code.substr(i, e - i);
}

// The offset of `w` as a whole word in `s` at or after `from`, or npos.
std::size_t find_word(std::string_view s, std::string_view w, std::size_t from = 0) {
  // A hit inside a longer identifier is passed over: "struct" within "constructor" has an
  // identifier character on both sides.
  for (std::size_t at = s.find(w, from); at != std::string_view::npos; at = s.find(w, at + 1)) {
    const bool starts = at == 0 || !ident_char(s[at - 1]);
    const bool ends = at + w.size() == s.size() || !ident_char(s[at + w.size()]);
    if (starts && ends) return at;
  }
  return std::string_view::npos;
}

// A cursor for the few small patterns the rules look for: each step consumes what it matched.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  void spaces() { i = skip_space(s, i); }
  // Matches a prefix, whatever follows it, whereas word() needs the whole identifier to be equal.
  // Both leave the cursor where it was on failure, so callers can try alternatives in turn.
  bool lit(std::string_view w) {
    if (!s.substr(std::min(i, s.size())).starts_with(w)) return false;
    i += w.size();
    return true;
  }
  bool word(std::string_view w) {
    if (done() || word_at(s, i) != w) return false;
    i += w.size();
    return true;
  }
  // Returns how many digits were consumed; 0 means there was no number and the cursor did not
  // move.
  std::size_t digits() {
    const std::size_t from = i;
    while (!done() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) ++i;
    return i - from;
  }
};

// The name whose identifier ends just before `end`, with a '~' in front for a destructor.
std::string name_before(std::string_view code, std::size_t end) {
  // Stops at the first character that is not part of an identifier, so Foo::bar( gives bar. That
  // is how a definition outside its class matches the unqualified declaration in a header.
  std::size_t b = end;
  while (b > 0 && ident_char(code[b - 1])) --b;
  if (b == end || std::isdigit(static_cast<unsigned char>(code[b])) != 0) return {};
  std::size_t t = b;
  while (t > 0 && space(code[t - 1])) --t;
  std::string name(code.substr(b, end - b));
  if (t > 0 && code[t - 1] == '~') name.insert(0, "~");
  return name;
}

// Words that can stand before a parenthesis without naming a function. Without them `if (x) {`
// would read as the definition of a function called if.
bool keyword(std::string_view w) {
  static const std::set<std::string_view> words = {
      "alignas",  "alignof",  "asm",      "auto",     "bool",     "case",          "catch",
      "char",     "co_await", "co_return", "co_yield", "decltype", "delete",       "do",
      "double",   "else",     "float",    "for",      "if",       "int",           "long",
      "new",      "noexcept", "operator", "requires", "return",   "short",         "signed",
      "sizeof",   "static_assert", "switch", "throw", "typeid",  "unsigned",      "void",
      "while",    "explicit", "__attribute__", "__declspec", "_Pragma", "static_cast", "const_cast",
      "reinterpret_cast", "dynamic_cast"};
  return words.contains(w);
}

// Every name that some text gives a body (or defaults or deletes): name(...) qualifiers { or :
std::set<std::string> defined_names(std::string_view code) {
  // Tries every opening parenthesis, also those inside bodies, and looks at what follows its
  // partner. An ordinary call ends in a semicolon or an operator and adds nothing. A name added by
  // mistake can hide a finding but cannot create one.
  std::set<std::string> names;
  for (std::size_t open = code.find('('); open != std::string_view::npos; open = code.find('(', open + 1)) {
    std::size_t name_end = open;
    while (name_end > 0 && space(code[name_end - 1])) --name_end;
    const std::string name = name_before(code, name_end);
    if (name.empty() || keyword(name)) continue;
    std::size_t i = close_paren(code, open);
    if (i == std::string_view::npos) continue;
    // Steps over what may stand between the parameter list and the body, in any order, as in `f()
    // const noexcept(true) -> int {`. It leaves `i` at the first character that is none of these.
    for (;;) {
      i = skip_space(code, i);
      const std::string_view w = word_at(code, i);
      if (w == "const" || w == "volatile" || w == "override" || w == "final" || w == "mutable" || w == "try") {
        i += w.size();
      } else if (w == "noexcept") {
        i = skip_space(code, i + w.size());
        if (i < code.size() && code[i] == '(') i = close_paren(code, i);
      } else if (code.substr(i, 2) == "&&") {
        i += 2;
      } else if (i < code.size() && code[i] == '&') {
        i += 1;
      } else if (code.substr(i, 2) == "->" || w == "requires") {
        // A trailing return type or a constraint: up to the body or the end of the statement.
        int depth = 0;
        // Both forms skip two characters, past the arrow or into the word requires. Counting
        // parentheses keeps a brace or semicolon inside something like decltype(...) from ending
        // the search.
        for (i += 2; i < code.size(); ++i) {
          if (code[i] == '(') ++depth;
          if (code[i] == ')') --depth;
          if (depth == 0 && (code[i] == '{' || code[i] == ';')) break;
        }
      } else {
        break;
      }
      // An unclosed noexcept( makes `i` npos, which must not reach skip_space and word_at again;
      // word_at would throw on it.
      if (i == std::string_view::npos || i >= code.size()) break;
    }
    if (i >= code.size()) continue;
    // A single colon opens a constructor's initializer list, as in `Foo(int a) : a_(a) {`. A
    // double colon is a qualified name and does not count.
    const bool body = code[i] == '{' || (code[i] == ':' && code.substr(i, 2) != "::");
    bool defaulted = false;
    // Defaulted and deleted functions need no body elsewhere, so their names count as defined. `=
    // 0` does not.
    if (code[i] == '=') {
      const std::string_view w = word_at(code, skip_space(code, i + 1));
      defaulted = w == "default" || w == "delete";
    }
    if (body || defaulted) names.insert(name);
  }
  return names;
}

// What a brace opens, from the text since the last statement ended.
enum class Scope : std::uint8_t { name_space, type, code };

// Order matters: `enum class E` contains the word class and must be settled before the search for
// type keywords, or its enumerators would be scanned as members.
Scope classify(std::string_view head) {
  if (find_word(head, "namespace") != std::string_view::npos) return Scope::name_space;
  for (std::size_t at = find_word(head, "extern"); at != std::string_view::npos; at = find_word(head, "extern", at + 1)) {
    Cursor c{head, at + 6};
    c.spaces();
    if (c.lit("\"")) return Scope::name_space;  // extern "C" (the literal's text is blanked)
  }
  if (find_word(head, "enum") != std::string_view::npos) return Scope::code;
  // The last type keyword decides. In `template <class T> struct Box` it is struct, with no
  // parenthesis or equals sign after it, so the brace opens a type. In `template <class T> void
  // f(T x)` it is class, a parenthesis follows, and the brace opens code.
  std::size_t last = std::string_view::npos;
  for (const std::string_view key : {"class", "struct", "union"}) {
    for (std::size_t at = find_word(head, key); at != std::string_view::npos; at = find_word(head, key, at + 1)) {
      if (last == std::string_view::npos || at > last) last = at;
    }
  }
  if (last == std::string_view::npos) return Scope::code;
  return head.substr(last).find_first_of("(=") == std::string_view::npos ? Scope::type : Scope::code;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The name of the function a statement at namespace or class scope declares without a body, or
// empty when it declares something else (a variable, an alias, a deleted or pure function).
std::string declared_function(std::string_view stmt, Scope scope, std::size_t& name_offset) {
  // An access label does not end in a semicolon, so it is still at the front of the statement
  // after it. `cut` is the offset past the labels and is added back when the name's offset is
  // returned.
  std::size_t cut = 0;
  for (Cursor c{stmt};;) {
    c.spaces();
    if (!(c.word("public") || c.word("private") || c.word("protected"))) break;
    c.spaces();
    if (!c.lit(":")) break;
    cut = c.i;
  }
  const std::string_view body = stmt.substr(cut);
  const std::string_view first = word_at(body, skip_space(body, 0));
  if (first == "using" || first == "typedef" || first == "namespace" || first == "static_assert" ||
      first == "return") {
    return {};
  }
  // The first parenthesis outside template arguments.
  int angle = 0;
  // In `std::function<void(int)> f()` this is the parenthesis after f, not the one after void. The
  // angle depth stays at 0 or above, so a stray > cannot throw off the count.
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '<') ++angle;
    if (body[i] == '>' && angle > 0) --angle;
    if (body[i] == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return {};
  std::size_t name_end = open;
  while (name_end > 0 && space(body[name_end - 1])) --name_end;
  const std::string name = name_before(body, name_end);
  if (name.empty() || keyword(name)) return {};
  // name_before puts the tilde in front of a destructor's name even if spaces separated them. The
  // tilde is therefore not counted here, and the offset is that of the identifier itself.
  const std::size_t name_start = name_end - (name.front() == '~' ? name.size() - 1 : name.size());
  std::string_view prefix = trim(body.substr(0, name_start));
  // Drops conversion operators, variables initialized from a call such as `int x = f(1)`, and
  // member calls. A parenthesis in the prefix can only come from template arguments, since `open`
  // is the first one outside them; such statements are not judged either.
  if (prefix.ends_with("operator") || prefix.find('=') != std::string_view::npos ||
      prefix.find('(') != std::string_view::npos || prefix.ends_with(".")) {
    return {};
  }
  if (prefix.ends_with("~")) prefix = trim(prefix.substr(0, prefix.size() - 1));
  // A call at namespace scope (a macro that declares things) names no type first.
  if (prefix.empty() && scope != Scope::type) return {};
  const std::size_t close = close_paren(body, open);
  if (close == std::string_view::npos) return {};
  // `close` is one past the closing parenthesis, hence the 2. For `f()` open is 1 and close is 3,
  // which gives length 0.
  const std::string_view params = trim(body.substr(open + 1, close - open - 2));
  if (params.find_first_of("\"'") != std::string_view::npos ||
      (!params.empty() && (std::isdigit(static_cast<unsigned char>(params.front())) != 0 || params.front() == '{'))) {
    return {};  // an object built from values, not a parameter list
  }
  // Only qualifiers may follow, up to a trailing return type or a constraint.
  for (Cursor c{body, close};;) {
    c.spaces();
    if (c.done() || c.lit("->") || c.word("requires")) break;
    if (c.word("noexcept")) {
      c.spaces();
      if (!c.done() && body[c.i] == '(') c.i = close_paren(body, c.i);
      if (c.i == std::string_view::npos) return {};
      continue;
    }
    // Anything else here, such as `= 0`, `= default` or `= delete`, means no body is expected
    // elsewhere. A && qualifier is consumed as two single & on successive rounds.
    if (!(c.word("const") || c.word("volatile") || c.word("override") || c.word("final") || c.lit("&"))) return {};
  }
  // Set on success only, relative to the start of `stmt`; the caller adds where the statement
  // began.
  name_offset = cut + name_start;
  return name;
}

struct Declaration {
  std::string name;
  std::size_t offset;
};

// Functions declared without a body at namespace or class scope.
std::vector<Declaration> scope_declarations(std::string_view code) {
  // Follows braces with a stack of scopes. For `namespace a { struct S { int f(); }; }` the stack
  // holds name_space and type when the semicolon after f() is reached, so that statement is
  // examined as a member declaration.
  std::vector<Declaration> out;
  std::vector<Scope> stack;
  // Equals the number of Scope::code entries on the stack. While it is above 0, nested braces are
  // code without being classified and semicolons are ignored, so local declarations and calls are
  // not reported.
  std::size_t in_code = 0;  // braces open inside a body, an initializer or an enum
  std::size_t stmt = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '{') {
      const Scope kind = in_code > 0 ? Scope::code : classify(code.substr(stmt, i - stmt));
      stack.push_back(kind);
      if (kind == Scope::code) ++in_code;
      stmt = i + 1;
    } else if (c == '}') {
      if (!stack.empty()) {
        if (stack.back() == Scope::code) --in_code;
        stack.pop_back();
      }
      // A function body or namespace closes without a semicolon, so the next statement has to
      // start here or it would include the text before the brace.
      stmt = i + 1;
    } else if (c == ';' && in_code == 0) {
      std::size_t at = 0;
      const Scope scope = stack.empty() ? Scope::name_space : stack.back();
      std::string name = declared_function(code.substr(stmt, i - stmt), scope, at);
      if (!name.empty()) out.push_back({std::move(name), stmt + at});
      stmt = i + 1;
    }
  }
  return out;
}

// "2-3. ...", "17. ...": a number or a range, a full stop, then a space or nothing.
bool numbered_like_a_list(std::string_view text) {
  Cursor c{text};
  c.spaces();
  if (c.digits() == 0) return false;
  const std::size_t after_number = c.i;
  c.spaces();
  if (c.lit("-") || c.lit("\u2013")) {
    c.spaces();
    if (c.digits() == 0) return false;
  } else {
    // Gives back the spaces skipped in search of a dash, so "17 ." is not a list number.
    c.i = after_number;
  }
  // The space after the full stop separates "2. Open the file" from a decimal such as "2.5
  // seconds".
  return c.lit(".") && (c.done() || space(text[c.i]));
}

// The word step or steps followed by a number.
bool names_a_step(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
  for (std::size_t at = lower.find("step"); at != std::string::npos; at = lower.find("step", at + 1)) {
    // Rejects words that merely end in step, such as "footstep 3".
    if (at > 0 && ident_char(lower[at - 1])) continue;
    Cursor c{lower, at + 4};
    c.lit("s");
    const std::size_t before = c.i;
    c.spaces();
    // At least one space must come before the number: "Step 3" and "steps 2-4" match, while
    // "step3" and "stepper 3" do not.
    if (c.i > before && c.digits() > 0) return true;
  }
  return false;
}

// Works on the raw line. Spaces around the # are allowed, and push and pop count as much as
// ignored, since nothing after the word diagnostic is examined.
bool diagnostic_pragma(std::string_view line) {
  Cursor c{line};
  c.spaces();
  if (!c.lit("#")) return false;
  c.spaces();
  if (!c.word("pragma")) return false;
  c.spaces();
  if (!c.word("GCC") && !c.word("clang")) return false;
  c.spaces();
  return c.word("diagnostic");
}

bool switches_off_a_warning(std::string_view line) {
  for (std::size_t at = line.find("-Wno-"); at != std::string_view::npos; at = line.find("-Wno-", at + 1)) {
    // The switch must begin an option: at the start of the line, after white space or after an
    // opening quote. Text that has -Wno- in the middle of a longer word is passed over.
    if (at == 0 || space(line[at - 1]) || line[at - 1] == '"') return true;
  }
  return false;
}

std::string shorten(std::string_view s) {
  s = trim(s);
  // Cuts at 69 bytes and adds three dots, so the result is at most 72 bytes.
  return s.size() <= 72 ? std::string(s) : std::string(s.substr(0, 69)) + "...";
}

}  // namespace

std::string format(std::span<const Finding> findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += f.path + ":" + std::to_string(f.line) + ": " + f.what + "\n";
  }
  return out;
}

std::string component_of(std::string_view path) {
  const std::size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::vector<Finding> tests_reach(const Source& file, const std::set<std::string>& components) {
  const std::string own = component_of(file.path);
  std::vector<Finding> out;
  // The component whose tests/ folder `path` lies in, unless it is the file's own.
  auto reached = [&](const fs::path& path) -> std::string {
    // Resolves .. by text alone, without touching the disk. From a/src, "../../b/tests/h.h"
    // becomes b/tests/h.h, so the first folder is b.
    const std::string p = path.lexically_normal().generic_string();
    const std::string first = component_of(p);
    const std::string_view rest = std::string_view(p).substr(first.empty() ? 0 : first.size() + 1);
    if (first.empty() || first == own || !components.contains(first)) return {};
    return rest == "tests" || rest.starts_with("tests/") ? first : std::string();
  };
  std::istringstream in(file.text);
  std::string line;
  if (is_cmake(file.path)) {
    for (int n = 1; std::getline(in, line); ++n) {
      line = line.substr(0, line.find('#'));
      for (std::size_t at = line.find("/tests"); at != std::string::npos; at = line.find("/tests", at + 1)) {
        // Skips longer folder names such as /tests_data.
        if (at + 6 < line.size() && ident_char(line[at + 6])) continue;
        // Walks back over the folder name before /tests, hyphens included. In
        // ${ROOT}/tidy/tests/x.cpp it finds tidy.
        std::size_t b = at;
        while (b > 0 && (ident_char(line[b - 1]) || line[b - 1] == '-')) --b;
        const std::string other = line.substr(b, at - b);
        if (other != own && components.contains(other)) {
          out.push_back({file.path, n, "uses " + other + "/tests/, which only " + other + " may use"});
        }
      }
    }
  } else if (is_cpp(file.path)) {
    const fs::path dir = fs::path(file.path).parent_path();
    for (int n = 1; std::getline(in, line); ++n) {
      Cursor c{line};
      c.spaces();
      if (!c.lit("#")) continue;
      c.spaces();
      if (!c.word("include")) continue;
      c.spaces();
      if (!c.lit("\"") && !c.lit("<")) continue;
      const std::size_t end = line.find_first_of("\">", c.i);
      if (end == std::string::npos) continue;
      const std::string spelled = line.substr(c.i, end - c.i);
      // Tries the path relative to the including file first, then relative to the root. In
      // a/src/x.cpp, "b/tests/h.h" first gives a/src/b/tests/h.h, which lies in the file's own
      // component, and only the second reading reaches b.
      std::string other = reached(dir / spelled);
      if (other.empty()) other = reached(spelled);
      if (!other.empty()) {
        out.push_back({file.path, n, "includes " + spelled + " from " + other + "/tests/, which only " + other + " may use"});
      }
    }
  }
  return out;
}

std::vector<Finding> undefined_functions(std::span<const Source> files) {
  std::vector<Split> splits;
  splits.reserve(files.size());
  std::set<std::string> defined;
  for (const Source& f : files) {
    // Files that are not C++ get an empty Split, so that splits[k] always belongs to files[k].
    splits.push_back(is_cpp(f.path) ? split_cpp(f.text) : Split{});
    defined.merge(defined_names(splits.back().code));
  }
  std::vector<Finding> out;
  // Starts once the names of all files are in, because the definition may sit in a file that comes
  // after the header.
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (!is_header(files[k].path)) continue;
    const Lines lines(files[k].text);
    for (const Declaration& d : scope_declarations(splits[k].code)) {
      if (!defined.contains(d.name)) {
        out.push_back({files[k].path, lines.at(d.offset), d.name + " is declared, and no file defines it"});
      }
    }
  }
  return out;
}

std::vector<Finding> numbered_steps(const Source& file) {
  std::vector<Comment> comments;
  if (is_cpp(file.path)) {
    comments = split_cpp(file.text).comments;
  } else if (is_cmake(file.path)) {
    std::size_t at = 0;
    std::istringstream in(file.text);
    // getline drops the newline, hence the + 1 that keeps `at` the offset of the current line.
    // Only comments that have a CMake line to themselves are collected.
    for (std::string line; std::getline(in, line); at += line.size() + 1) {
      const std::string_view t = trim(line);
      if (t.starts_with("#")) comments.push_back({at + line.find('#'), std::string(t.substr(1))});
    }
  }
  const Lines lines(file.text);
  std::vector<Finding> out;
  for (const Comment& c : comments) {
    // split_cpp removes just the two comment characters, so "/// 1. Open" arrives as "/ 1. Open".
    // The extra mark has to go before the number can be seen at the front.
    std::string_view text = c.text;
    while (!text.empty() && (text.front() == '/' || text.front() == '!')) text.remove_prefix(1);
    if (numbered_like_a_list(text) || names_a_step(text)) {
      out.push_back({file.path, lines.at(c.offset), "a step numbered after an outside list: " + shorten(text)});
    }
  }
  return out;
}

std::vector<Finding> warning_switches(const Source& file) {
  const bool cmake = is_cmake(file.path);
  if ((!cmake && !is_cpp(file.path)) || file.path == "cmake/Warnings.cmake") return {};
  std::vector<Finding> out;
  std::istringstream in(file.text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Cuts off the CMake comment first, so a switch that is merely mentioned there is not
    // reported.
    if (cmake) line = line.substr(0, line.find('#'));
    if (cmake ? switches_off_a_warning(line) : diagnostic_pragma(line)) {
      out.push_back({file.path, n, "a warning switch outside cmake/Warnings.cmake: " + shorten(line)});
    }
  }
  return out;
}

std::expected<std::vector<Source>, ReadError> read_tree(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / "CMakeLists.txt", ec)) return std::unexpected(ReadError::not_a_tree);
  std::vector<Source> out;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return std::unexpected(ReadError::unreadable);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ReadError::unreadable);
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec)) {
      // Keeps the iterator from descending into the folder. This goes by prefix, so any folder
      // whose name begins with build is left out; files with such names are still read.
      if (name.starts_with(".") || name.starts_with("build") || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    // The checks rely on this form: component_of splits at '/', and warning_switches compares the
    // path with cmake/Warnings.cmake exactly.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!is_cpp(rel) && !is_cmake(rel)) continue;
    // Binary mode avoids newline translation, so the number of bytes read agrees with the file
    // size on every platform.
    std::ifstream in(it->path(), std::ios::binary);
    std::string text(static_cast<std::size_t>(it->file_size(ec)), '\0');
    // A read that comes up short fails too, and one such file fails the whole call instead of
    // leaving a gap in the tree.
    if (ec || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
      return std::unexpected(ReadError::unreadable);
    }
    out.push_back({rel, std::move(text)});
  }
  // Directory iteration has no specified order; sorting makes the order of the files, and so of
  // the findings, repeatable.
  std::ranges::sort(out, {}, &Source::path);
  return out;
}

}  // namespace quorv::tidy
