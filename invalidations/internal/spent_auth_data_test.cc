#include "invalidations/internal/spent_auth_data.h"

#include <string>

#include "gtest/gtest.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

QmxAuthData Data(const std::string& token, const std::string& device) {
  QmxAuthData auth_data;
  auth_data.token.set_value(token);
  auth_data.credentials.set_client_id(device);
  return auth_data;
}

// A purged registration is spent by the same device, whatever its token, or
// by the same token; a refusal spends the token only; nothing empty is ever
// spent.
TEST(SpentAuthDataTest, APurgeSpendsTheDeviceARefusalTheToken) {
  SpentAuthData spent;
  spent.AddRegistration(Data("ta", "A"));
  spent.AddRegistration(Data("tb", ""));
  spent.AddToken("td");
  spent.AddRegistration(QmxAuthData());
  struct Case {
    const char* what;
    QmxAuthData auth_data;
    bool spent;
  };
  const Case cases[] = {
      {"the data added", Data("ta", "A"), true},
      {"the same device, a new token", Data("tz", "A"), true},
      {"the same token, another device", Data("tb", "B"), true},
      {"the same token, no device", Data("tb", ""), true},
      {"another device and token", Data("tc", "C"), false},
      {"a refused token", Data("td", "E"), true},
      {"a refused token's device, a new token", Data("te", "D"), false},
      {"empty data", QmxAuthData(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spent.Contains(c.auth_data), c.spent);
  }
}

// A refused registration spends its device as a purge does, and is the
// one a deletion may not carry: a purged device's deletion is the purge's
// own, sent again by a later purge.
TEST(SpentAuthDataTest, OnlyARefusedRegistrationRefusesItsDevice) {
  SpentAuthData spent;
  spent.AddRegistration(Data("ta", "A"));
  spent.AddRefusedRegistration(Data("", "R"));
  spent.AddToken("td");
  spent.AddRefusedRegistration(QmxAuthData());
  EXPECT_TRUE(spent.Contains(Data("tz", "R")));
  EXPECT_TRUE(spent.DeviceRefused(Data("tz", "R")));
  EXPECT_FALSE(spent.DeviceRefused(Data("ta", "A")));
  EXPECT_FALSE(spent.DeviceRefused(Data("td", "D")));
  EXPECT_FALSE(spent.DeviceRefused(QmxAuthData()));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
