#include "engine/credential_scrub.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace velkora::engine {
namespace {

TEST(CredentialScrub, MasksWholeValuesAndLongPrefixes) {
  struct Case {
    std::string text, key_id, secret, want;
  };
  const Case cases[] = {
      {"id AKID12345 and AKID12345AKID12345, secret s3cret-value", "AKID12345", "s3cret-value",
       "id *** and ******, secret ***"},
      // The secret holds the key id: cut whole.
      {"x AKIDAKID-secret-AKIDAKID y", "AKIDAKID", "AKIDAKID-secret-AKIDAKID", "x *** y"},
      // A copy cut off after 8 or more characters is hidden; 7 are not.
      {"sig=wJalrXUt... and wJalrXU.", "AKIAEXAMPLE", "wJalrXUtnFEMI/K7MDENG", "sig=***... and wJalrXU."},
      // Short credentials are not looked for: no letters vanish from words.
      {"expected s3:// URL", "s", "3", "expected s3:// URL"},
      {"the bucket key abc", "key", "abcdefg", "the bucket key abc"},
      {"nothing here", "", "", "nothing here"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub(c.text, c.key_id, c.secret), c.want) << c.text;
}

TEST(CredentialScrub, LiveRegistrationsOnly) {
  const std::string text = "key KEYID-ONE secret SECRET-ONE key KEYID-TWO";
  std::optional<CredentialRegistration> one;
  one.emplace("KEYID-ONE", "SECRET-ONE");
  {
    CredentialRegistration two("KEYID-TWO", "SECRET-TWO");
    EXPECT_EQ(scrub_credentials(text), "key *** secret *** key ***");
    EXPECT_TRUE(holds_credential("..SECRET-TWO.."));
  }
  EXPECT_EQ(scrub_credentials(text), "key *** secret *** key KEYID-TWO");
  EXPECT_FALSE(holds_credential("..SECRET-TWO.."));
  EXPECT_TRUE(holds_credential("KEYID-ONE"));
  EXPECT_TRUE(holds_credential("..KEYID-ON"));  // 8 characters of it
  EXPECT_FALSE(holds_credential("..KEYID-O"));
  one.reset();
  EXPECT_EQ(scrub_credentials(text), text);
  EXPECT_FALSE(holds_credential(text));
}

}  // namespace
}  // namespace velkora::engine
