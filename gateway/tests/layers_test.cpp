// The gateway's folders are layers: each may include only the folders below it, and only the
// other components its layer needs. Reads every #include of the sources, so an include that runs
// back up fails here with its line, before it grows into a cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LayerRule {
  std::set<std::string> folders;     // gateway folders it may include besides its own
  std::set<std::string> components;  // other components it may include
};

// Bottom up. A folder beside another (a later website beside ops) lists the same ones below.
const std::map<std::string, LayerRule>& layer_rules() {
  static const std::map<std::string, LayerRule> rules = {
      {"http", {{}, {"base"}}},
      {"cplane", {{"http"}, {"base"}}},
      {"blob", {{"http", "cplane"}, {"base", "blobwire"}}},
      {"index", {{"http", "cplane", "blob"}, {"base", "blobwire", "ruvel"}}},
      // The S3 protocol: targets, signatures, aws-chunked bodies, error documents, time forms.
      {"s3", {{"http", "cplane", "blob", "index"}, {"base", "blobwire", "ruvel"}}},
      // The state handlers share, who sent a request, and which operation answers it.
      {"route", {{"http", "cplane", "blob", "index", "s3"}, {"base", "blobwire", "ruvel"}}},
      {"ops", {{"http", "cplane", "blob", "index", "s3", "route"}, {"base", "blobwire", "ruvel"}}},
      {"website", {{"http", "cplane", "blob", "index", "s3", "route"}, {"base", "blobwire", "ruvel"}}},
      {"app", {{"http", "cplane", "blob", "index", "s3", "route", "ops", "website"}, {"base", "blobwire", "ruvel", "proxy"}}},
      // The in-process stack for tests and benchmarks: start-up's view plus the fixture servers.
      {"stack", {{"http", "cplane", "blob", "index", "s3", "route", "ops", "app"}, {"base", "blobwire", "ruvel", "proxy", "testing"}}},
  };
  return rules;
}

const std::set<std::string>& components() {
  static const std::set<std::string> names = {"base", "blobwire", "ruvel", "proxy", "tlslog", "testing"};
  return names;
}

struct Include {
  std::string file;  // relative to the gateway folder
  int line = 0;
  std::string text;
  std::string spelled;
};

std::vector<Include> includes_of(const fs::path& root, const fs::path& file) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_search(line, m, kInclude)) {
      out.push_back({fs::relative(file, root).string(), n, line, m[1].str()});
    }
  }
  return out;
}

// What an include may not do from `layer`, or empty when it is allowed. `public_header`: a file
// other components include, which can see only public headers ("gateway/<folder>/...").
std::string violation(const std::string& layer, bool public_header, const std::string& spelled) {
  const LayerRule& rule = layer_rules().at(layer);
  const std::string first = spelled.substr(0, spelled.find('/'));
  if (spelled.find('/') == std::string::npos) return {};  // beside the includer: same folder
  std::string folder;
  if (first == "gateway") {
    const std::string rest = spelled.substr(first.size() + 1);
    folder = rest.substr(0, rest.find('/'));
  } else if (layer_rules().contains(first)) {
    if (public_header) return "a public header may include only public headers";
    folder = first;
  } else if (components().contains(first)) {
    if (rule.components.contains(first)) return {};
    return layer + " may not include the component " + first;
  } else {
    return {};
  }
  if (folder == layer || rule.folders.contains(folder)) return {};
  if (!layer_rules().contains(folder)) return "no gateway folder " + folder;
  return layer + " may not include " + folder;
}

TEST(Layers, NoIncludeRunsBackUp) {
  const fs::path root = QUORV_GATEWAY_DIR;
  std::size_t files = 0;
  std::string failures;
  for (const auto& [layer, rule] : layer_rules()) {
    if (!fs::exists(root / layer)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / layer)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
      ++files;
      const bool public_header = path.string().find("/include/") != std::string::npos;
      for (const Include& inc : includes_of(root, path)) {
        const std::string why = violation(layer, public_header, inc.spelled);
        if (!why.empty()) {
          failures += "gateway/" + inc.file + ":" + std::to_string(inc.line) + ": " + inc.text + " (" + why + ")\n";
        }
      }
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << root;
  EXPECT_TRUE(failures.empty()) << failures;
}

// The check itself, on includes that must pass and fail.
TEST(Layers, RuleCases) {
  struct Case {
    std::string layer;
    bool public_header;
    std::string spelled;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"ops", false, "route/router.h", true},
      {"route", false, "s3/target.h", true},
      {"route", false, "gateway/s3/sigv4.h", true},
      {"s3", false, "route/app_state.h", false},
      {"s3", false, "gateway/route/authenticate.h", false},
      {"s3", false, "ops/routes.h", false},
      {"index", false, "s3/errors.h", false},
      {"ops", false, "gateway/http/request.h", true},
      {"ops", false, "list_objects.h", true},
      {"http", false, "base/log.h", true},
      {"index", false, "ruvel/node.h", true},
      {"app", false, "ops/routes.h", true},
      {"blob", false, "ops/object_read.h", false},
      {"http", false, "s3/sigv4.h", false},
      {"http", false, "gateway/cplane/keys.h", false},
      {"cplane", false, "app/config.h", false},
      {"http", false, "ruvel/node.h", false},
      {"blob", false, "ruvel/node.h", false},
      {"ops", false, "app/startup.h", false},
      {"ops", false, "proxy/catalog.h", false},
      {"app", false, "proxy/pipeline.h", true},
      {"http", true, "http/response.h", false},
      {"ops", false, "nowhere/thing.h", true},  // not a folder or component: a system-style path
      // website sits beside ops: neither includes the other; start-up sees both
      {"website", false, "blob/object_stream.h", true},
      {"website", false, "ops/object_read.h", false},
      {"ops", false, "website/rules.h", false},
      {"app", false, "website/router.h", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(violation(c.layer, c.public_header, c.spelled).empty(), c.allowed)
        << c.layer << (c.public_header ? " (public)" : "") << " includes " << c.spelled;
  }
}

}  // namespace
