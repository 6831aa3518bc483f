// The tree's own rules over its sources, and each rule on cases that must pass and must fail.
// A finding prints as path:line, so a failure here reads like a compiler's.
#include "tidy/rules.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

namespace quorv::tidy {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary one, removed with its contents at the end.
struct ScratchDir {
  // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // buffer, which t.data() gives. When it fails, path stays empty, and a test must check for that
  // before it writes.
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "tidy-tree-XXXXXX").string();
    if (mkdtemp(t.data()) != nullptr) path = t;
  }
  // A copy would hold the same path, and whichever object died first would delete the folder under
  // the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // The error_code overload reports a failed removal in ec, which is dropped. The throwing
    // overload could end the whole test run, because a destructor is noexcept by default. An empty
    // path means no folder was made, so there is nothing to remove.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// The sources are read once, on the first call, and shared by the tests that follow. A failed read
// turns into an empty list, over which the rules find nothing, so Tree.IsRead is the test that
// tells an unreadable tree from a tidy one.
const std::vector<Source>& tree() {
  static const std::vector<Source> files = [] {
    auto read = read_tree(QUORV_SOURCE_DIR);
    return read ? std::move(*read) : std::vector<Source>{};
  }();
  return files;
}

// Collects the distinct component names of the given files. A file for which component_of gives an
// empty name adds nothing, so the empty string never counts as a component.
std::set<std::string> components_of(std::span<const Source> files) {
  std::set<std::string> names;
  for (const Source& f : files) {
    if (std::string c = component_of(f.path); !c.empty()) names.insert(std::move(c));
  }
  return names;
}

std::string names_of(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    const std::string name = f.what.substr(0, f.what.find(' '));
    out += (out.empty() ? "" : ",") + name + "@" + std::to_string(f.line);
  }
  return out;
}

TEST(Tree, IsRead) {
  // Calls read_tree directly, since tree() hides a failure behind an empty list.
  ASSERT_TRUE(read_tree(QUORV_SOURCE_DIR).has_value()) << QUORV_SOURCE_DIR;
  EXPECT_TRUE(components_of(tree()).contains("gateway"));
  EXPECT_EQ(read_tree(fs::path(QUORV_SOURCE_DIR) / "no-such-folder").error(), ReadError::not_a_tree);
}

TEST(Tree, NoComponentUsesAnotherOnesTests) {
  // The names come from the whole tree before any file is judged, because a folder called tests
  // counts only when it belongs to a known component.
  const std::set<std::string> components = components_of(tree());
  std::vector<Finding> findings;
  // The rule returns a fresh vector for each file, so its findings can be moved into the common
  // list. The check after the loop then prints all of them in one failure.
  for (const Source& f : tree()) std::ranges::move(tests_reach(f, components), std::back_inserter(findings));
  EXPECT_TRUE(findings.empty()) << format(findings);
}

TEST(Tree, EveryFunctionDeclaredInAHeaderIsDefined) {
  // This rule takes the whole tree in one call, unlike the rules that go file by file, because a
  // function declared in a header is often defined in another file.
  const std::vector<Finding> findings = undefined_functions(tree());
  EXPECT_TRUE(findings.empty()) << format(findings);
}

TEST(Tree, NoCommentNumbersStepsAfterAnOutsideList) {
  std::vector<Finding> findings;
  for (const Source& f : tree()) std::ranges::move(numbered_steps(f), std::back_inserter(findings));
  EXPECT_TRUE(findings.empty()) << format(findings);
}

// A switch in cmake/Warnings.cmake yields no finding, as WarningSwitchCases pins down, so an empty
// list means that no other file holds one.
TEST(Tree, EveryWarningSwitchIsInCmakeWarnings) {
  std::vector<Finding> findings;
  for (const Source& f : tree()) std::ranges::move(warning_switches(f), std::back_inserter(findings));
  EXPECT_TRUE(findings.empty()) << format(findings);
}

TEST(TreeRules, TestsReachCases) {
  // The component names are passed in, so the cases need no files on disk.
  const std::set<std::string> components = {"gateway", "proxy", "store", "testing", "bench"};
  struct Case {
    std::string path;
    std::string text;
    bool allowed;
  };
  // Relative includes are judged by where they lead. From gateway/tests,
  // "../../proxy/tests/scripted_server.h" lands in proxy/tests and is refused, while
  // "../tests/raft_sim.h" from store/tests stays in store/tests and is allowed. The folder name
  // must match in full: proxy/tests_data passes.
  const std::vector<Case> cases = {
      {"gateway/tests/a_test.cpp", "#include \"http_test_util.h\"\n", true},
      {"gateway/tests/a_test.cpp", "#include \"testing/s3_provider.h\"\n", true},
      {"store/tests/a_test.cpp", "#include \"../src/kv.h\"\n", true},
      {"store/tests/a_test.cpp", "#include \"../tests/raft_sim.h\"\n", true},
      {"gateway/tests/a_test.cpp", "#include <gtest/gtest.h>\n", true},
      {"gateway/tests/a_test.cpp", "#include \"proxy/tests/scripted_server.h\"\n", false},
      {"gateway/tests/a_test.cpp", "#include \"../../proxy/tests/scripted_server.h\"\n", false},
      {"bench/raft_slow_disk.cpp", "  #  include \"../store/tests/slow_sync_vfs.h\"\n", false},
      {"bench/x.cpp", "#include <store/tests/slow_sync_vfs.h>\n", false},
      {"gateway/x.h", "// see proxy/tests/scripted_server.h\n#include \"proxy/pipeline.h\"\n", true},
      // CMake: a path into another component's tests, not its own, not in a comment.
      {"gateway/CMakeLists.txt", "target_include_directories(t PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)\n", true},
      {"gateway/CMakeLists.txt", "target_include_directories(t PRIVATE ${PROJECT_SOURCE_DIR}/proxy/tests)\n", false},
      {"bench/CMakeLists.txt", "add_executable(x x.cpp ${PROJECT_SOURCE_DIR}/store/tests/slow_sync_vfs.cpp)\n", false},
      {"gateway/CMakeLists.txt", "set(d ${CMAKE_CURRENT_SOURCE_DIR}/../proxy/tests)\n", false},
      {"gateway/CMakeLists.txt", "# once used ${PROJECT_SOURCE_DIR}/proxy/tests\n", true},
      {"gateway/CMakeLists.txt", "set(d ${PROJECT_SOURCE_DIR}/proxy/tests_data)\n", true},
      {"gateway/CMakeLists.txt", "set(d ${PROJECT_SOURCE_DIR}/elsewhere/tests)\n", true},  // not a component
      {"CMakeLists.txt", "add_subdirectory(store/tests)\n", false},
  };
  for (const Case& c : cases) {
    const std::vector<Finding> found = tests_reach({c.path, c.text}, components);
    EXPECT_EQ(found.empty(), c.allowed) << c.path << ": " << c.text << format(found);
    // Each refused case has its offending text on its first line, so any finding must point there.
    // The one text of two lines is an allowed case.
    for (const Finding& f : found) EXPECT_EQ(f.line, 1) << c.path << ": " << c.text;
  }
}

TEST(TreeRules, UndefinedFunctionCases) {
  struct Case {
    std::string header;
    std::string source;   // another file of the tree
    std::string missing;  // names the rule reports, with their header lines
  };
  // The expected line is that of the function's name, not of the declaration's start: a template
  // whose second line is "T twice(T v);" gives twice@2. Matching goes by name, not by overload, so
  // a body for "f() &&" also settles "f() &". A destructor has a name of its own: defining A::A
  // still leaves ~A@4. Deleted, defaulted and pure virtual functions need no body, and the
  // undefined operator== is not reported either.
  const std::vector<Case> cases = {
      {"int f(int x);", "int f(int x) { return x; }", ""},
      {"int f(int x);", "", "f@1"},
      {"namespace a {\n\nstd::expected<std::string, Response> part_payload(const Request& req,\n"
       "                                                   std::string body);\n}",
       "", "part_payload@3"},
      {"int f(int x);", "int g() { return f(1); }", "f@1"},  // a call is no definition
      {"int f(int x);", "inline int f(int x)\n  noexcept\n{\n  return x;\n}", ""},
      {"struct A {\n  void run() const;\n};", "void A::run() const {}", ""},
      {"struct A {\n  void run() const;\n};", "", "run@2"},
      {"class A {\n public:\n  int size() const;\n\n private:\n  int n_;\n};", "", "size@3"},
      {"class A {\n public:\n  explicit A(int v);\n  ~A();\n};", "A::A(int v) : v_(v) {}", "~A@4"},
      {"class A {\n public:\n  explicit A(int v);\n  ~A();\n};", "A::A(int v) try : v_(v) {} catch (...) {}\nA::~A() = default;", ""},
      {"struct A {\n  A(const A&) = delete;\n  A& operator=(A&&) = default;\n  virtual void g() = 0;\n  bool operator==(const A&) const;\n};",
       "", ""},
      {"struct A {\n  A(A&&) noexcept;\n};", "A::A(A&&) noexcept = default;", ""},
      {"void s() noexcept;\nvoid t() noexcept(false);", "", "s@1,t@2"},
      {"auto h(int x) -> std::expected<int, E>;", "auto h(int x) -> std::expected<int, E> {\n  return x;\n}", ""},
      {"template <class T>\nT twice(T v);", "", "twice@2"},
      {"template <class T>\nT twice(T v);\ntemplate <class T>\nT twice(T v) { return v + v; }", "", ""},
      {"struct B {\n  friend void swap(B&, B&) noexcept;\n};", "", "swap@2"},
      {"struct B {\n  void f() &&;\n  void f() &;\n};", "void B::f() && {}", ""},
      // Not function declarations: values, aliases, members of function type, calls, macros.
      {"inline const std::regex kRe(R\"(a(b)c)\");\nconst Foo kFoo(3);\nconst Foo kBar{1};", "", ""},
      {"using Fn = void(int);\ntypedef int (*Old)(int);\nstd::function<void(int)> cb;", "", ""},
      {"struct C {\n  std::function<void(int)> on_done;\n  void (*raw)(int);\n};", "", ""},
      {"inline int g() {\n  helper(1);\n  return 0;\n}", "", ""},
      {"QUORV_DECLARE_ERROR(Thing);", "", ""},
      {"static_assert(sizeof(int) == 4);\nnamespace fs = std::filesystem;", "", ""},
      {"inline auto kX = make(1, 2);\nint y = compute(3);", "", ""},
      {"enum class E { a, b };\nstruct D {\n  int x = f(1);\n};", "", ""},
      // Comments, literals and preprocessor lines are not code.
      {"// void ghost();\n/* void ghost2(); */\nconst char* k = \"void ghost3();\";\n#define GHOST(x) void ghost4(x);", "", ""},
      {"const long big = 1'000'000;\nvoid after(int);", "", "after@2"},
      {"const char c = '\"';\nvoid after(int);", "", "after@2"},
      // A declaration inside a function body or a lambda declares nothing for others.
      {"inline void g() {\n  struct L {\n    void m();\n  };\n}", "", ""},
      {"namespace {\nvoid local();\n}\nextern \"C\" {\nint c_api(int);\n}", "", "local@2,c_api@5"},
  };
  for (const Case& c : cases) {
    // The header text always goes to a .h file and the other text to a .cpp file, since the rule
    // tells declarations that count by the kind of file. An empty source stands for a tree without
    // the definition.
    const std::vector<Source> files = {{"x/a.h", c.header}, {"x/b.cpp", c.source}};
    // Comparing the whole string pins the names, their lines, their order and the absence of extra
    // findings at once.
    EXPECT_EQ(names_of(undefined_functions(files)), c.missing) << c.header << "\n--- with ---\n" << c.source;
  }
  // Declarations count only in headers; definitions anywhere, headers included.
  EXPECT_EQ(names_of(undefined_functions(std::vector<Source>{{"x/a.cpp", "int f(int);"}})), "");
  EXPECT_EQ(names_of(undefined_functions(std::vector<Source>{{"x/a.h", "int f(int);"}, {"x/b.h", "int f(int) { return 1; }"}})), "");
}

TEST(TreeRules, NumberedStepCases) {
  struct Case {
    std::string path;
    std::string text;
    bool allowed;
  };
  // A number is refused when a full stop and a space follow it, alone or as the end of a range
  // such as "2-3.", or when it follows the word step or steps. So "1.5 times", "0: any free port"
  // and "64 KiB. The" pass, and so does "Each step of the write", which has no number. Text in
  // string literals, on directive lines and in files of other kinds is not judged.
  const std::vector<Case> cases = {
      {"x/a.cpp", "  // 2-3. Whose request: presigned wins.\n", false},
      {"x/a.cpp", "  // 17-19. Re-signed for the provider.\n", false},
      {"x/a.cpp", "  // 4. The tenant key.\n", false},
      {"x/a.cpp", "  // 9 - 10. Where it lives.\n", false},
      {"x/a.cpp", "  /* 5. The signature. */\n", false},
      {"x/a.cpp", "/*\n * Notes:\n * 12. A later one.\n */\n", false},
      {"x/a.cpp", "int x;  // as in step 17\n", false},
      {"x/a.cpp", "// Steps 2 to 4 of the handshake.\n", false},
      {"x/a.h", "/// 3. The third.\n", false},
      {"x/CMakeLists.txt", "  # 6. The proxy.\n", false},
      {"x/a.cpp", "std::uint16_t port = 0;  // 0: any free port\n", true},
      {"x/a.cpp", "// 1.5 times the limit: room for the head.\n", true},
      {"x/a.cpp", "// 64 KiB. The largest head.\n", true},
      {"x/a.cpp", "// HTTP/1.1 only. Keep-alive.\n", true},
      {"x/a.cpp", "// Each step of the write, in order.\n", true},
      {"x/a.cpp", "const char* s = \"// 2-3. not a comment\";\n", true},
      {"x/a.cpp", "#define X 1 // 2. after a directive\n", true},
      {"x/a.txt", "// 2-3. not a source file\n", true},
  };
  for (const Case& c : cases) {
    const std::vector<Finding> found = numbered_steps({c.path, c.text});
    EXPECT_EQ(found.empty(), c.allowed) << c.path << ": " << c.text << format(found);
  }
  const std::vector<Finding> lines = numbered_steps({"x/a.cpp", "int a;\n\n/*\n * 12. A later one.\n */\n// 3. Here.\n"});
  // Stops the test here on a wrong count, because the next two checks index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, 4);
  EXPECT_EQ(lines[1].line, 6);
}

TEST(TreeRules, WarningSwitchCases) {
  struct Case {
    std::string path;
    std::string text;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"store/src/raft/core.cpp", "#pragma GCC diagnostic ignored \"-Wmaybe-uninitialized\"\n", false},
      {"x/a.h", "  #  pragma GCC diagnostic push\n", false},
      {"x/a.cpp", "#pragma clang diagnostic ignored \"-Wshadow\"\n", false},
      {"x/a.h", "#pragma once\n", true},
      {"x/a.cpp", "// a #pragma GCC diagnostic would hide it\n", true},
      {"proxy/CMakeLists.txt", "target_compile_options(quorv_proxy PRIVATE -Wno-mismatched-new-delete)\n", false},
      {"bench/CMakeLists.txt", "target_compile_options(b PRIVATE \"-Wno-error=restrict\")\n", false},
      {"cmake/Quorv.cmake", "  target_compile_options(${t} PRIVATE -Wall -Wno-unused)\n", false},
      {"proxy/CMakeLists.txt", "# no -Wno- switch here: cmake/Warnings.cmake\n", true},
      {"proxy/CMakeLists.txt", "quorv_coroutine_target(quorv_proxy quorv_proxy_tests)\n", true},
      {"cmake/Warnings.cmake", "  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)\n", true},
      {"x/notes.txt", "-Wno-anything\n", true},
  };
  for (const Case& c : cases) {
    const std::vector<Finding> found = warning_switches({c.path, c.text});
    EXPECT_EQ(found.empty(), c.allowed) << c.path << ": " << c.text << format(found);
  }
}

TEST(TreeRules, ReadTreeSkipsBuildTreesAndHiddenFolders) {
  const ScratchDir dir;
  // With an empty root, the files below would be written relative to the current directory.
  ASSERT_FALSE(dir.path.empty());
  const fs::path& root = dir.path;
  auto write = [&](const std::string& rel, const std::string& text) {
    // An ofstream creates no folders, so the parent must exist first.
    fs::create_directories((root / rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // read_tree opens the file.
    std::ofstream(root / rel) << text;
  };
  // The first four files should be read. The rest should be left out: one for its kind, the others
  // for a folder above them, whether at the root (build, build-release, .git) or deeper
  // (a/node_modules).
  write("CMakeLists.txt", "add_subdirectory(a)\n");
  write("a/CMakeLists.txt", "quorv_component(a)\n");
  write("a/src/x.cpp", "int x;\n");
  write("a/include/a/x.h", "int x();\n");
  write("a/README.md", "not a source\n");
  write("build/test/gen.h", "int gen();\n");
  write("build-release/gen.cpp", "int gen();\n");
  write(".git/hook.cpp", "\n");
  write("a/node_modules/m.h", "\n");
  auto files = read_tree(root);
  ASSERT_TRUE(files.has_value());
  std::string paths;
  for (const Source& f : *files) paths += f.path + " ";
  EXPECT_EQ(paths, "CMakeLists.txt a/CMakeLists.txt a/include/a/x.h a/src/x.cpp ");
  // Index 3 is a/src/x.cpp in that sorted order.
  EXPECT_EQ((*files)[3].text, "int x;\n");
}

}  // namespace
}  // namespace quorv::tidy
