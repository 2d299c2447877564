// The S3 client: signing against the published example, part sizes, credential sources, and
// uploads to the S3-compatible test server (tests/servers/s3.sh), which checks every signature.
#include "internal/platform/s3/s3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/ids.h"

namespace tessary::platform::s3 {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessary-s3-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
    return (path / name).string();
  }
};

// Sets an environment variable for the scope; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Authorization, MatchesThePublishedGetObjectExample) {
  SigningInput in;
  in.method = "GET";
  in.host = "examplebucket.s3.amazonaws.com";
  in.path = "/test.txt";
  in.headers = {
      {"range", "bytes=0-9"},
      {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"x-amz-date", "20130524T000000Z"}};
  in.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  in.amz_date = "20130524T000000Z";
  in.region = "us-east-1";
  Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(Authorization(in, creds),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(UriEscape, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(UriEscape("nightly/My Shop+db~1.sql.gz", true), "nightly/My%20Shop%2Bdb~1.sql.gz");
  EXPECT_EQ(UriEscape("a/b=c", false), "a%2Fb%3Dc");
}

TEST(PartSizeFor, RaisedAboveTenThousandParts) {
  constexpr int64_t kMiB = 1024 * 1024;
  EXPECT_EQ(PartSizeFor(40 * kMiB, kDefaultPartSize), kDefaultPartSize);
  EXPECT_EQ(PartSizeFor(10000 * kDefaultPartSize, kDefaultPartSize), kDefaultPartSize);
  int64_t huge = 10000 * kDefaultPartSize + 1;
  int64_t raised = PartSizeFor(huge, kDefaultPartSize);
  EXPECT_EQ(raised, 17 * kMiB);
  EXPECT_LE((huge + raised - 1) / raised, kMaxParts);
}

TEST(ResolveCredentials, StaticThenProfileThenEnvironmentThenDefaultProfile) {
  TempDir dir;
  ScopedEnv credentials_file("AWS_SHARED_CREDENTIALS_FILE",
                             dir.Write("credentials",
                                       "[default]\naws_access_key_id = DEF\n"
                                       "aws_secret_access_key = defsecret\n"
                                       "[work]\naws_access_key_id=WORK\n"
                                       "aws_secret_access_key=worksecret\n"
                                       "aws_session_token=worktoken\n"));
  ScopedEnv config_file("AWS_CONFIG_FILE",
                        dir.Write("config",
                                  "[profile cfg]\nregion=eu-west-1\naws_access_key_id=CFG\n"
                                  "aws_secret_access_key=cfgsecret\n"
                                  "[profile empty]\nregion=eu-west-1\n"));
  ScopedEnv no_profile("AWS_PROFILE", "");
  auto keys = [](const Config& c) {
    auto r = ResolveCredentials(c);
    return r ? r->access_key + "/" + r->secret_key + "/" + r->session_token
             : "error: " + r.error().Message();
  };
  Config config;
  config.credentials = Credentials{"STATIC", "s", "t"};
  config.profile = "work";
  EXPECT_EQ(keys(config), "STATIC/s/t");
  config.credentials.reset();
  EXPECT_EQ(keys(config), "WORK/worksecret/worktoken");
  config.profile = "cfg";
  EXPECT_EQ(keys(config), "CFG/cfgsecret/");
  config.profile = "missing";
  EXPECT_EQ(keys(config), "error: failed to get shared config profile, missing");
  config.profile = "empty";
  EXPECT_EQ(keys(config), "error: the shared profile empty has no static credentials");
  config.profile.clear();
  {
    ScopedEnv id("AWS_ACCESS_KEY_ID", "ENV"), secret("AWS_SECRET_ACCESS_KEY", "envsecret");
    EXPECT_EQ(keys(config), "ENV/envsecret/");
  }
  ScopedEnv id("AWS_ACCESS_KEY_ID", ""), secret("AWS_SECRET_ACCESS_KEY", "");
  EXPECT_EQ(keys(config), "DEF/defsecret/");
  ScopedEnv chosen("AWS_PROFILE", "work");
  EXPECT_EQ(keys(config), "WORK/worksecret/worktoken");
}

// The S3 test server of tests/servers/s3.sh.
class S3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, field] : {std::pair{"TESSARY_TEST_S3_ENDPOINT", &endpoint_},
                               std::pair{"TESSARY_TEST_S3_BUCKET", &bucket_},
                               std::pair{"TESSARY_TEST_S3_ACCESS_KEY", &access_},
                               std::pair{"TESSARY_TEST_S3_SECRET_KEY", &secret_},
                               std::pair{"TESSARY_TEST_S3_DATA", &data_}}) {
      const char* v = std::getenv(name);
      if (!v || !*v) {
        if (std::getenv("CI")) FAIL() << "the S3 test server is not running";
        GTEST_SKIP() << "start tests/servers/s3.sh and export its variables";
      }
      *field = v;
    }
  }
  Config ConfigWith(std::string secret) const {
    Config c;
    c.region = "us-east-1";
    c.endpoint = endpoint_ + "/";
    c.credentials = Credentials{access_, std::move(secret), ""};
    return c;
  }
  // The object as the server stored it.
  std::string Stored(const std::string& key) const {
    auto text = ReadFile(data_ + "/" + bucket_ + "/" + key + "._S3rver_object");
    return text ? *text : "(missing)";
  }
  std::string endpoint_, bucket_, access_, secret_, data_;
  TempDir dir_;
};

// Part keys with the highest position reported for each.
struct Progress {
  std::mutex mu;
  std::map<std::string, int64_t> highest;
  BodyProgress Callback() {
    return [this](const std::string& key, int64_t position) {
      std::lock_guard lock(mu);
      highest[key] = std::max(highest[key], position);
    };
  }
};

TEST_F(S3ServerTest, SinglePutAndMultipartStoreTheFile) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t size;
    std::map<std::string, int64_t> parts;
  };
  const Case cases[] = {
      {1000, {{"", 1000}}},
      {40 * kMiB, {{"1", 16 * kMiB}, {"2", 16 * kMiB}, {"3", 8 * kMiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = SecureRandomBytes(static_cast<std::size_t>(c.size));
    std::string key = "nightly/" + RandomHex(4) + " db.sql.gz";
    Progress progress;
    Config config = ConfigWith(secret_);
    config.body_progress = progress.Callback();
    config.credentials->session_token = "a-session-token";
    auto st = Upload(Context::Background(), config,
                     {bucket_, key, "application/gzip", dir_.Write("f", data)});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(Stored(key) == data);
    EXPECT_EQ(progress.highest, c.parts);
  }
}

TEST_F(S3ServerTest, WrongSecretFailsWithTheServersCode) {
  for (int64_t size : {int64_t{10}, int64_t{20} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    auto st = Upload(Context::Background(), ConfigWith("wrong-secret"),
                     {bucket_, "denied.gz", "application/gzip",
                      dir_.Write("f", std::string(static_cast<std::size_t>(size), 'x'))});
    ASSERT_FALSE(st);
    const std::string& msg = st.error().Message();
    EXPECT_TRUE(msg.starts_with(size == 10 ? "S3 PutObject failed: SignatureDoesNotMatch: "
                                           : "S3 CreateMultipartUpload failed: "
                                             "SignatureDoesNotMatch: "))
        << msg;
    // Only the Code and Message of the answer, nothing of what the server echoed back.
    EXPECT_EQ(msg.find("StringToSign"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(access_), std::string::npos) << msg;
    EXPECT_EQ(Stored("denied.gz"), "(missing)");
  }
}

TEST_F(S3ServerTest, CancelStopsAMultipartUpload) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Config config = ConfigWith(secret_);
  config.body_progress = [c = cancel](const std::string&, int64_t position) {
    if (position > 1024 * 1024) c();
  };
  auto st = Upload(ctx, config,
                   {bucket_, "cancelled.gz", "application/gzip",
                    dir_.Write("f", std::string(40 * 1024 * 1024, 'y'))});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().Message();
  EXPECT_EQ(Stored("cancelled.gz"), "(missing)");
}

TEST_F(S3ServerTest, MissingFileFails) {
  auto st = Upload(Context::Background(), ConfigWith(secret_),
                   {bucket_, "k", "application/gzip", (dir_.path / "none").string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "open " + (dir_.path / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tessary::platform::s3
