#include "pelm-service/src/gate/password.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "pelm-service/src/gate/phc.hpp"

namespace gate = pelm_service::gate;

namespace {

// Runs the reference argon2 command-line tool (Debian's "argon2") with the
// password on standard input and returns the encoded hash it prints.
std::string reference_hash(const std::string& password, const std::string& salt,
                           const std::string& options) {
  const std::string command =
      "printf %s '" + password + "' | argon2 '" + salt + "' " + options + " -e 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UnattendedPassword, HashHasTheFixedFormAndFreshSalt) {
  const auto a = gate::hash_unattended_password("correct horse");
  const auto b = gate::hash_unattended_password("correct horse");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(a->starts_with(prefix)) << *a;
  const std::string rest = a->substr(prefix.size());
  ASSERT_EQ(rest.size(), 22u + 1 + 43) << *a;
  EXPECT_EQ(rest[22], '$');
  EXPECT_EQ(gate::phc::b64_decode(rest.substr(0, 22))->size(), 16u);
  EXPECT_EQ(gate::phc::b64_decode(rest.substr(23))->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(gate::unattended_password_matches(*a, "correct horse"));
  EXPECT_TRUE(gate::unattended_password_matches(*b, "correct horse"));
  EXPECT_FALSE(gate::unattended_password_matches(*a, "correct horsE"));
}

TEST(UnattendedPassword, LengthIsCountedInCharactersAndCappedInBytes) {
  struct Case {
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"12345678", true},
      {"1234567", false},
      {"", false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // 8 x 2 bytes
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2"
       "\x82\xAC",
       true},  // 8 x 3 bytes
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F"
       "\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91",
       true},  // 8 x 4 bytes
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F"
       "\x94\x91\xF0\x9F\x94\x91",
       false},  // 7 x 4 bytes
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
  };
  for (const Case& c : cases) {
    const auto hash = gate::hash_unattended_password(c.password);
    EXPECT_EQ(hash.has_value(), c.accepted) << c.password.size() << " bytes";
    if (!hash) {
      EXPECT_EQ(hash.error(), gate::kPasswordLengthError);
    } else {
      EXPECT_TRUE(gate::unattended_password_matches(*hash, c.password));
    }
  }
}

TEST(UnattendedPassword, OurHashEqualsTheReferenceToolsForTheSameSalt) {
  const std::string salt = "somesaltsalt";
  const auto ours = gate::detail::hash_with_salt("correct horse", bytes_of(salt));
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(*ours, reference_hash("correct horse", salt, "-id -t 2 -k 19456 -p 1 -l 32"));
}

TEST(UnattendedPassword, HashesOfTheReferenceToolVerify) {
  struct Case {
    std::string options;
    std::string prefix;
  };
  const Case cases[] = {
      {"-id -t 2 -k 19456 -p 1 -l 32", "$argon2id$v=19$m=19456,t=2,p=1$"},
      {"-i -t 3 -k 4096 -p 2 -l 32 -v 10", "$argon2i$v=16$m=4096,t=3,p=2$"},
      {"-d -t 1 -k 64 -p 1 -l 16", "$argon2d$v=19$m=64,t=1,p=1$"},
      {"-i -t 1 -k 256 -p 4 -l 64", "$argon2i$v=19$m=256,t=1,p=4$"},
  };
  for (const Case& c : cases) {
    const std::string stored = reference_hash("hunter22!", "pepper-and-salt", c.options);
    ASSERT_TRUE(stored.starts_with(c.prefix)) << stored;
    EXPECT_TRUE(gate::unattended_password_matches(stored, "hunter22!")) << stored;
    EXPECT_FALSE(gate::unattended_password_matches(stored, "hunter22?")) << stored;
    EXPECT_TRUE(gate::password_matches_job(stored, "hunter22!"));
  }
}

TEST(UnattendedPassword, MissingVersionMeansNineteen) {
  const std::string v19 = reference_hash("hunter22!", "pepper-and-salt", "-id -t 1 -k 64 -p 1");
  ASSERT_TRUE(v19.starts_with("$argon2id$v=19$")) << v19;
  std::string bare = v19;
  bare.erase(bare.find("$v=19"), 5);
  EXPECT_TRUE(gate::unattended_password_matches(bare, "hunter22!")) << bare;
  // The version is an input of the hash: the same text labelled 16 does not match.
  std::string v16 = v19;
  v16.replace(v16.find("v=19"), 4, "v=16");
  EXPECT_FALSE(gate::unattended_password_matches(v16, "hunter22!"));
}

TEST(UnattendedPassword, OptionalParametersOfThePhcForm) {
  const std::string stored = reference_hash("hunter22!", "pepper-and-salt", "-id -t 1 -k 64 -p 1");
  const std::string params = "m=64,t=1,p=1";
  auto with = [&](const std::string& extra) {
    std::string s = stored;
    s.replace(s.find(params), params.size(), extra);
    return s;
  };
  // keyid names a key and is no input of the hash; data is associated data.
  EXPECT_TRUE(gate::unattended_password_matches(with(params + ",keyid=AAECAw"), "hunter22!"));
  EXPECT_FALSE(gate::unattended_password_matches(with(params + ",data=AAECAw"), "hunter22!"));
  EXPECT_FALSE(gate::unattended_password_matches(with(params + ",keyid=" + std::string(12, 'A')),
                                                 "hunter22!"));
  // Parameters in another order read the same.
  EXPECT_TRUE(gate::unattended_password_matches(with("p=1,t=1,m=64"), "hunter22!"));
}

TEST(UnattendedPassword, EverythingMalformedOrForeignIsFalse) {
  const std::string good = reference_hash("hunter22!", "pepper-and-salt", "-id -t 1 -k 64 -p 1");
  const std::string tail = good.substr(good.find("$cGVw"));  // salt and hash
  const std::string params = "$argon2id$v=19$m=64,t=1,p=1";
  ASSERT_TRUE(gate::unattended_password_matches(params + tail, "hunter22!"));

  const std::string cases[] = {
      "",
      "argon2id$v=19$m=64,t=1,p=1" + tail,
      "$scrypt$ln=16,r=8,p=1" + tail,
      "$argon2$v=19$m=64,t=1,p=1" + tail,
      "$argon2id$v=18$m=64,t=1,p=1" + tail,
      "$argon2id$v=019$m=64,t=1,p=1" + tail,
      "$argon2id$v=19$m=064,t=1,p=1" + tail,
      "$argon2id$v=19$m=64,t=1,p=1,x=2" + tail,
      "$argon2id$v=19$m=64,m=64,t=1,p=1" + tail,
      "$argon2id$v=19$m=4,t=1,p=1" + tail,   // below 8 KiB per lane
      "$argon2id$v=19$m=64,t=0,p=1" + tail,  // no pass
      "$argon2id$v=19$m=64,t=1,p=0" + tail,
      "$argon2id$v=19$m=64,t=1,p=1,m" + tail,
      "$argon2id$v=19$m=-64,t=1,p=1" + tail,
      "$argon2id$v=19$m=99999999999,t=1,p=1" + tail,
      params,
      params + good.substr(good.find("$cGVw"), good.rfind('$') - good.find("$cGVw")),  // no hash
      params + tail + "$extra",
      params + tail + "=",
      params + "$c2FsdA" + good.substr(good.rfind('$')),  // 4-byte salt
      params + "$" + std::string(65, 'A') + good.substr(good.rfind('$')),
      params + tail.substr(0, tail.size() - 1),  // hash text cut
      params + good.substr(good.find("$cGVw"), good.rfind('$') - good.find("$cGVw")) + "$" +
          std::string(88, 'A'),  // 66-byte hash
      "$argon2id$v=19$m=64,t=1,p=1$$" + good.substr(good.rfind('$') + 1),
  };
  for (const std::string& stored : cases) {
    EXPECT_FALSE(gate::unattended_password_matches(stored, "hunter22!")) << stored;
  }
  EXPECT_FALSE(gate::unattended_password_matches(good, ""));
  EXPECT_FALSE(gate::unattended_password_matches(good, std::string(1025, 'a')));
}

TEST(UnattendedPassword, JobsHashAndCheck) {
  const auto stored = gate::hash_password_job(std::string("a long secret"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(gate::password_matches_job(*stored, std::string("a long secret")));
  EXPECT_FALSE(gate::password_matches_job(*stored, std::string("a long secreT")));
  EXPECT_FALSE(gate::password_matches_job("", std::string("a long secret")));
  EXPECT_EQ(gate::hash_password_job(std::string("short")).error(), gate::kPasswordLengthError);
}

TEST(PhcBase64, RoundTripAndStrictDecoding) {
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xf0 + i * 7);
    const std::string text = gate::phc::b64_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    const auto decoded = gate::phc::b64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end())) << text;
  }
  EXPECT_EQ(gate::phc::b64_encode(bytes_of("somesaltsalt")), "c29tZXNhbHRzYWx0");
  EXPECT_FALSE(gate::phc::b64_decode("QQ==").has_value());
  EXPECT_FALSE(gate::phc::b64_decode("QR").has_value());  // non-zero trailing bits
  EXPECT_FALSE(gate::phc::b64_decode("Q").has_value());
  EXPECT_FALSE(gate::phc::b64_decode("QQ-_").has_value());
}

}  // namespace
