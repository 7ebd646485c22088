#include "zelq/providers/openai/openai_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "zelq/core/errors.hpp"

namespace zelq::providers::openai {
namespace {

using core::Value;

std::string value_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::ValueError& error) {
    return error.what();
  }
  return "no error";
}

std::string settings_error(Value config) {
  return value_error_of([&] { OpenAISettings::from_config(config, {"response_schema"}); });
}

TEST(OpenAISettingsTest, ReadsKnownKeysAndNamesBadValues) {
  auto settings = OpenAISettings::from_config(Value{{"base_url", "http://127.0.0.1:8000/v1/"},
                                                    {"max_concurrency", 3},
                                                    {"max_retries", 0},
                                                    {"retry_base_delay", 0},
                                                    {"timeout", 2.5},
                                                    {"response_schema", {{"type", "object"}}}},
                                              {"response_schema"});
  EXPECT_EQ(settings.base_url, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(settings.max_concurrency, 3u);
  EXPECT_EQ(settings.max_retries, 0);
  EXPECT_EQ(settings.retry_base_delay, 0.0);
  EXPECT_EQ(settings.timeout, std::chrono::milliseconds(2500));
  const auto defaults = OpenAISettings::from_config(nullptr, {});
  EXPECT_EQ(defaults.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(defaults.max_concurrency, 16u);

  // A text URL is judged in the words every service uses.
  EXPECT_EQ(settings_error(Value{{"base_url", "ftp://example.com/v1?key=sk-1"}}),
            "invalid URL 'ftp://example.com/v1': unsupported scheme 'ftp' (expected http or "
            "https)");
  EXPECT_EQ(settings_error(Value{{"base_url", "htps://user:sk-2@example.com/v1"}}),
            "invalid URL 'htps://***@example.com/v1': unsupported scheme 'htps' (expected http "
            "or https)");
  EXPECT_EQ(settings_error(Value{{"base_url", "http//user:sk-6@example.com/v1#sk-7"}}),
            "invalid URL 'http//***@example.com/v1': expected an absolute URL starting with "
            "http:// or https://");
  // A query or fragment would be glued in front of every path.
  EXPECT_EQ(settings_error(Value{{"base_url", "https://example.com/v1?key=sk-3"}}),
            "invalid base URL 'https://example.com/v1?***': a base URL takes no query or "
            "fragment");
  EXPECT_EQ(settings_error(Value{{"base_url", "https://example.com/v1#sk-4"}}),
            "invalid base URL 'https://example.com/v1#***': a base URL takes no query or "
            "fragment");
  EXPECT_EQ(settings_error(Value{{"base_url", "https://user:sk-5@example.com/v1?k=1"}}),
            "invalid URL 'https://***@example.com/v1': user information in URLs is not "
            "supported; send credentials in headers");
  EXPECT_EQ(settings_error(Value{{"base_url", 7}}),
            "Invalid OpenAI setting 'base_url': expected an http or https URL, got 7.");
  EXPECT_EQ(settings_error(Value{{"max_concurrency", 0}}),
            "Invalid OpenAI setting 'max_concurrency': expected a positive integer, got 0.");
  EXPECT_EQ(settings_error(Value{{"max_retries", -1}}),
            "Invalid OpenAI setting 'max_retries': expected an integer >= 0, got -1.");
  EXPECT_EQ(settings_error(Value{{"idle_timeout", 0}}),
            "Invalid OpenAI setting 'idle_timeout': expected a number of seconds > 0, got 0.");
  EXPECT_EQ(settings_error(Value{{"temperature", 1}}),
            "Unknown OpenAI setting 'temperature'; known settings: 'base_url', "
            "'max_concurrency', 'max_retries', 'retry_base_delay', 'retry_max_delay', "
            "'max_retry_after', 'connect_timeout', 'idle_timeout', 'timeout', 'response_schema'.");
  EXPECT_EQ(settings_error(Value::array()),
            "The OpenAI configuration must be an object, got a JSON array.");
}

TEST(OpenAICredentialsTest, KeyFromTextMappingOrEnvironmentNeverShown) {
  EXPECT_EQ(resolve_api_key("sk-text"), "sk-text");
  EXPECT_EQ(resolve_api_key(Value{{"api_key", "sk-map"}}), "sk-map");
  ::setenv("OPENAI_API_KEY", "sk-env", 1);
  EXPECT_EQ(resolve_api_key(nullptr), "sk-env");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(value_error_of([] { resolve_api_key(nullptr); }),
            "No OpenAI API key: pass credentials (the key, or an object with 'api_key') or set "
            "OPENAI_API_KEY.");
  EXPECT_EQ(value_error_of([] { resolve_api_key(""); }), "The OpenAI API key is empty.");
  EXPECT_EQ(value_error_of([] { resolve_api_key("sk-1\r\nX-Evil: 1"); }),
            "The OpenAI API key holds white space or control characters.");
  EXPECT_EQ(value_error_of([] {
              resolve_api_key(Value{{"key", "sk-secret"}});
            }),
            "Unknown entry 'key' in the OpenAI credentials; the one entry read is 'api_key'.");
  EXPECT_EQ(value_error_of([] {
              resolve_api_key(Value{{"api_key", 5}});
            }),
            "The OpenAI credentials need 'api_key' as a text.");
  EXPECT_EQ(value_error_of([] { resolve_api_key(Value::array({"sk-secret"})); }),
            "The OpenAI credentials must be an API key text, an object with 'api_key', or null; "
            "got a JSON array.");
}

TEST(OpenAIModelIdTest, OnlyOpenAIModelIdsWithAName) {
  EXPECT_EQ(openai_model_name("openai/gpt-5-nano"), "gpt-5-nano");
  EXPECT_EQ(openai_model_name(inference::ModelId{.provider = "openai", .name = "org/m"}), "org/m");
  EXPECT_EQ(value_error_of([] { openai_model_name("google/gemini"); }),
            "The OpenAI invokers serve model ids 'openai/<model>', got 'google/gemini'.");
  EXPECT_EQ(value_error_of([] { openai_model_name("openai/"); }),
            "Invalid model id 'openai/': expected 'provider/model-name', e.g. "
            "'openai/gpt-5-nano'.");
}

}  // namespace
}  // namespace zelq::providers::openai
