// What the log and the notices show of a URL: user-info and query masked, in the URL itself
// and wherever a message quotes it.
#include <gtest/gtest.h>

#include "core/text.h"

using vorn::mask_url;
using vorn::mask_url_in;

TEST(UrlMask, UserInfoAndQueryAreMaskedTheRestStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://hooks.example/t?token=s3cret&x=1", "https://hooks.example/t?***"},
      {"https://hooks.example/t?token=s3cret#frag", "https://hooks.example/t?***#frag"},
      {"http://u:secret@h:8/p?q=1", "http://***@h:8/p?***"},
      {"https://u:p@ss@h/p", "https://***@h/p"},  // the last "@" of the authority ends the user-info
      {"http://token@h/p", "http://***@h/p"},      // a user name alone can be the secret
      {"http://h/p?mail=a:b@c", "http://h/p?***"},  // an "@" in the query is no user-info
      {"http://host/path@x", "http://host/path@x"},
      {"ftp://@host/", "ftp://@host/"},
      {"http://h/p?", "http://h/p?"},
      {"http://h:80", "http://h:80"},
      {"u:pw@h/x?k=v", "***@h/x?***"},  // no scheme: read from the authority on
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(mask_url(url), shown) << url;
}

TEST(UrlMask, EveryQuotationInAMessageIsMasked) {
  const std::string url = "http://user:s3cret@127.0.0.1:8/x.mp4?sig=abc";
  EXPECT_EQ(mask_url_in("FAILED for " + url + ": no; 'http://user:s3cret@127.0.0.1:8/x.mp4?sig=abc'", url),
            "FAILED for http://***@127.0.0.1:8/x.mp4?***: no; 'http://***@127.0.0.1:8/x.mp4?***'");
  EXPECT_EQ(mask_url_in("nothing of it here", url), "nothing of it here");
  EXPECT_EQ(mask_url_in("plain http://h/p", "http://h/p"), "plain http://h/p");
}
