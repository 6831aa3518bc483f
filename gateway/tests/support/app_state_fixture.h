// The application state the request frame works on, over a fixture control plane that knows one
// tenant key and a project with plain and managed buckets.
#pragma once

#include "gateway/route/app_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/cplane_fixture.h"

namespace quorv::gw::testing {

inline constexpr std::string_view kAppCplaneState = R"({
  "accessKeys": {"AKTENANT": {"accessKeyId": "AKTENANT", "secretAccessKey": "tenant-secret", "project": "p1"}},
  "projects": {"p1": [{"spec": {"name": "b1"}},
                      {"spec": {"name": "managed", "platformWriteOnly": true}},
                      {"spec": {"name": "m2", "managedBy": "ops"}},
                      {"spec": {"name": "m3", "platformWriteOnly": false, "managedBy": "ops"}}]}})";

class AppStateTest : public CplaneTest {
 protected:
  AppStateTest() { set_state(kAppCplaneState); }

  std::shared_ptr<AppState> state(std::string url, std::optional<std::string> token = "internal-tok",
                                  std::shared_ptr<CplaneCalls> calls = nullptr) {
    AppParts parts;
    parts.cplane_calls = std::move(calls);
    parts.cplane_url = std::move(url);
    parts.cplane_token = cp->token();
    parts.static_keys = {{"AKSTATIC", StaticKey{"static-secret", "ops"}}};
    parts.cplane_limits = HttpLimits{};  // nothing here is about them: ones a loaded machine stays within
    parts.internal_token = std::move(token);
    auto s = assemble_app_state(std::move(parts));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
};

}  // namespace quorv::gw::testing
