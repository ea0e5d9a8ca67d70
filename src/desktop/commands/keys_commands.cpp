/*
 * Forwards the page's key-test calls to key_test. It adds only HTTP client options bounded by
 * key_test::kRequestTimeLimit and, for a model test, the context's clock.
 */
#include "desktop/commands/keys_commands.h"

#include "desktop/context.h"

namespace velmo::desktop {

Result<std::vector<std::string>> key_models(Context& ctx, ApiKey key, std::string api_base_url,
                                            KeyTestTarget target) {
  return key_test::models(key, api_base_url, target,
                          ctx.client_options(key_test::kRequestTimeLimit));
}

Result<KeyTestReport> test_api_key(Context& ctx, ApiKey key, std::string api_base_url,
                                   KeyTestTarget target, std::string model) {
  // Only the model test takes the clock.
  return key_test::test_model(key, api_base_url, target, model, ctx.clock(),
                              ctx.client_options(key_test::kRequestTimeLimit));
}

}  // namespace velmo::desktop
