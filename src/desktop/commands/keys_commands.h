#pragma once

// The page's key-test commands: which models a hub API key offers for a client, and one tiny
// request through it. Both talk to the public model API with the key itself; they take no
// state and no lock, and change nothing on this computer.

#include <string>
#include <vector>

#include "agents/key_test.h"
#include "core/error.h"
#include "desktop/agent_records.h"
#include "hub/hub_records.h"

namespace velmo::desktop {

class Context;

// The models offered, sorted and without duplicates; every failure is Hub with its text.
Result<std::vector<std::string>> key_models(Context& ctx, ApiKey key, std::string api_base_url,
                                            KeyTestTarget target);
// Never fails: every failure of the test is inside the report.
Result<KeyTestReport> test_api_key(Context& ctx, ApiKey key, std::string api_base_url,
                                   KeyTestTarget target, std::string model);

}  // namespace velmo::desktop
