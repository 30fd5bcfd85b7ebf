#include "engine/credential_scrub.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace velkora::engine {
namespace {

TEST(CredentialScrub, MasksEveryOccurrenceOfBoth) {
  struct Case {
    std::string text, key_id, secret, want;
  };
  const Case cases[] = {
      {"id AKID1 and AKID1AKID1, secret s3cr", "AKID1", "s3cr", "id *** and ******, secret ***"},
      // The secret holds the key id: cut whole.
      {"x AKIDsecretAKID y", "AKID", "AKIDsecretAKID", "x *** y"},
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
  one.reset();
  EXPECT_EQ(scrub_credentials(text), text);
  EXPECT_FALSE(holds_credential(text));
}

}  // namespace
}  // namespace velkora::engine
