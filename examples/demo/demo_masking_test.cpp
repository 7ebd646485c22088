// The demo's masking of command-line texts and URLs, well-formed or not.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "demo_masking.hpp"

namespace zelq_demo {
namespace {

using Case = std::pair<std::string, std::string>;  // input, expected

TEST(DemoMasking, MaskUrlHidesUserInformationQueryAndKeysHoweverMalformed) {
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1"},
      {"http://u:pw@host/v1", "http://***@host/v1"},
      // A password holding "@", "/" or "?" unencoded goes whole.
      {"https://u:p@ss@host/v1", "https://***@host/v1"},
      {"http://u:PA/SS@host/v1", "http://***@host/v1"},
      // A "?" before the "@" may start a query as well as a password:
      // nothing after the scheme shows.
      {"http://u:PA?SS@host/v1", "http://***"},
      // Malformed: no "://", no scheme at all.
      {"http//u:SECRET@host/v1?token=t", "http//***@host/v1?***"},
      {"u:SECRET@host", "***@host"},
      {"http://host/v1?token=abc#frag", "http://host/v1?***"},
      {"http://host/v1#sk-1", "http://host/v1#***"},
      {"http://host/v1?", "http://host/v1"},
      {"http://host/v1;api_key=sk-1/x", "http://host/v1;api_key=***/x"},
      {"http://host/v1&Token=abc", "http://host/v1&Token=***"},
      {"http://host/v1\x1b[2J\n", "http://host/v1?[2J?"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mask_url(input), expected) << input;
}

TEST(DemoMasking, MaskTextMasksTheKeyAndUrlLikeWordsOnly) {
  const std::string key = "sk-test-KEY";
  const std::vector<Case> cases = {
      {"got 'sk-test-KEY', then sk-test-KEYsk-test-KEY", "got '***', then ******"},
      {"invalid URL 'http//u:SECRET@host/v1': expected an absolute URL",
       "invalid URL 'http//***@host/v1': expected an absolute URL"},
      {"unknown argument 'x?token=abc'", "unknown argument 'x?***'"},
      {"unknown argument '--api-key=sk-1' and --password=hunter2 and \"pwd=1\"",
       "unknown argument '--api-key=***' and --password=*** and \"pwd=***\""},
      // Ordinary sentences stay as they are.
      {"chunks.json: item 3: \"content\" must be a string",
       "chunks.json: item 3: \"content\" must be a string"},
      {"connecting to 127.0.0.1:9 failed: Connection refused?",
       "connecting to 127.0.0.1:9 failed: Connection refused?"},
      {"openai/m at http://127.0.0.1:9/v1, threshold 0.35 (a=1)",
       "openai/m at http://127.0.0.1:9/v1, threshold 0.35 (a=1)"},
      {"line one\nline\ttwo", "line one?line?two"},
      // The punctuation of the sentence after a masked word stays.
      {"cannot open nothere?token=abc: No such file or directory",
       "cannot open nothere?***: No such file or directory"},
      {"at http//u:pw@host/v1?token=t, then key=abc; done.",
       "at http//***@host/v1?***, then key=***; done."},
      {"given x?token=abc.", "given x?***"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mask_text(input, key), expected) << input;
  EXPECT_EQ(mask_text("no key set: sk-test-KEY", ""), "no key set: sk-test-KEY");
}

}  // namespace
}  // namespace zelq_demo
