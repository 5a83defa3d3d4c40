#include "server/internal/vault/vault.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <re2/re2.h>

#include "common/keychain/memory.h"
#include "tests/support/process.h"

namespace morvalix::vault {
namespace {

using dbtool::discover::Conn;
constexpr const char* kService = "app.halvorek.vault.test";

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Mask, OnlyThePasswordOfTheFirstAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=plain value", "A=plain value"},
      {"A=postgres://host/db", "A=postgres://host/db"},
      {"A=postgres://user@host/db", "A=postgres://user@host/db"},
      {"A=postgres://user:pw@host:5432/db?x=1", "A=postgres://user:\u2022\u2022\u2022\u2022\u2022\u2022@host:5432/db?x=1"},
      {"A=postgres://u:p@ss:w@h/d", "A=postgres://u:\u2022\u2022\u2022\u2022\u2022\u2022@h/d"},
      {"A=postgres://host/db?u=a:b@c", "A=postgres://host/db?u=a:b@c"},
      {"A=postgres://host #a:b@c", "A=postgres://host #a:b@c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask(in), want) << in;
}

TEST(LineOf, DefiningLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string key;
    std::optional<std::pair<std::size_t, std::string>> want;
    const Sentinel* err;
  };
  using Want = std::pair<std::size_t, std::string>;
  const Case cases[] = {
      {{"A=1", "DB=x"}, "DB", Want{1, ""}, nullptr},
      {{"   DB = x"}, "DB", Want{0, ""}, nullptr},
      {{"export  DB=x"}, "DB", Want{0, "export  "}, nullptr},
      {{"# DB=x", "DB=y"}, "DB", Want{1, ""}, nullptr},
      {{"# DB=x"}, "DB", std::nullopt, &ErrUnsupported},
      {{"DB=x", "export DB=y"}, "DB", std::nullopt, &ErrAmbiguous},
      {{"DBX=1", "XDB=2"}, "DB", std::nullopt, &ErrUnsupported},
      {{"AxB=1", "A.B=2"}, "A.B", Want{1, ""}, nullptr},
  };
  for (const Case& c : cases) {
    auto got = lineOf(c.lines, c.key);
    if (c.want) {
      ASSERT_TRUE(got) << c.lines[0];
      EXPECT_EQ(got->index, c.want->first);
      EXPECT_EQ(got->prefix, c.want->second);
    } else {
      ASSERT_FALSE(got) << c.lines[0];
      EXPECT_TRUE(got.error().is(*c.err)) << c.lines[0];
    }
  }
}

TEST(ProxyAddress, ParametersSortedAndSSLReplaced) {
  auto a = proxyAddress("postgres://app:pw@db.example.com:6543/app?sslmode=require&application_name=t&sslcert=c&a=1",
                        "db-0123456789ab", "KEY", "127.0.0.1:7337");
  EXPECT_EQ(a, "postgres://db-0123456789ab:KEY@127.0.0.1:7337/app?a=1&application_name=t&sslmode=disable");
  EXPECT_FALSE(proxyAddress("not an address", "i", "k", "p"));
}

TEST(Record, EncodeDecode) {
  Secret s{"postgres://a:b@h/d", "  export X=1 # c", "key"};
  auto back = decode(encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Value, s.Value);
  EXPECT_EQ(back->Line, s.Line);
  EXPECT_EQ(back->Proxy, s.Proxy);
  EXPECT_FALSE(decode("not base64!"));
  EXPECT_FALSE(decode("e30="));  // {} has no value
}

class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<keychain::MemoryBackend>();
    v = std::make_unique<Vault>(keychain::Keychain{.Service = kService, .Limit = 2048, .Backend = backend},
                                "127.0.0.1:7337");
    env = dir.path + "/.env";
  }
  void put(const std::string& text, mode_t mode = 0640) {
    std::ofstream(env, std::ios::binary) << text;
    ::chmod(env.c_str(), mode);
  }
  Conn conn(const std::string& name = "DATABASE_URL") {
    for (Conn& c : dbtool::discover::Find(dir.path)) {
      if (c.Name == name) return c;
    }
    ADD_FAILURE() << "no connection " << name;
    return Conn{};
  }
  std::optional<std::string> item(const std::string& id) {
    auto got = keychain::Keychain{.Service = kService, .Limit = 2048, .Backend = backend}.Get(id);
    if (!got) return std::nullopt;
    return *got;
  }
  testing::TempDir dir;
  std::string env;
  std::shared_ptr<keychain::MemoryBackend> backend;
  std::unique_ptr<Vault> v;
};

TEST_F(VaultFiles, MoveAndRestoreByteForByte) {
  const std::string original =
      "# database\n"
      "  export  DATABASE_URL = postgres://app:pw4x@127.0.0.1:5432/app?sslmode=require&application_name=t # note\n"
      "OTHER=pw4x\n"
      "SHORT=p\n";
  put(original, 0604);
  Conn c = conn();
  const std::string id_before = c.ID;
  auto m = v->Move(dir.path, c);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(RE2::FullMatch(m->ID, "db-[0-9a-f]{12}")) << m->ID;
  EXPECT_EQ(m->Leftover, std::vector<std::string>{"OTHER"});

  const std::string moved = read_all(env);
  std::string key;
  EXPECT_TRUE(RE2::FullMatch(moved,
                             "# database\n"
                             "# Halvorek vault: the real address is in the system keyring \\(" + m->ID +
                                 "\\); restore it from Tools → Database\\.\n"
                                 "export  DATABASE_URL=\"postgres://" + m->ID +
                                 ":([A-Za-z0-9_-]{24})@127\\.0\\.0\\.1:7337/app\\?application_name=t&sslmode=disable\"\n"
                                 "OTHER=pw4x\nSHORT=p\n",
                             &key))
      << moved;
  struct stat st{};
  ::stat(env.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  auto stored = item(m->ID);
  ASSERT_TRUE(stored);
  auto secret = decode(*stored);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->Line,
            "  export  DATABASE_URL = postgres://app:pw4x@127.0.0.1:5432/app?sslmode=require&application_name=t # note");
  EXPECT_EQ(secret->Proxy, key);

  // Discovery now sees a vault line; the vault gives the real address back.
  Conn vaulted = conn();
  EXPECT_EQ(vaulted.Vault, m->ID);
  auto real = v->Real(m->ID);
  ASSERT_TRUE(real);
  EXPECT_EQ(dbtool::discover::ID(vaulted.Source, real->Target), id_before);

  auto again = v->Move(dir.path, vaulted);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrUnsupported));

  auto preview = v->MakePreview(dir.path, vaulted);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->Line, 2);
  EXPECT_EQ(preview->After,
            "  export  DATABASE_URL = postgres://app:\u2022\u2022\u2022\u2022\u2022\u2022@127.0.0.1:5432/app?"
            "sslmode=require&application_name=t # note");

  ASSERT_TRUE(v->Restore(dir.path, vaulted));
  EXPECT_EQ(read_all(env), original);
  EXPECT_FALSE(item(m->ID));
}

TEST_F(VaultFiles, RestoreOfAFirstLineAndBesideAnUnrelatedComment) {
  for (const std::string& original : {std::string("DATABASE_URL=postgres://a:secret@localhost/x\nB=1"),
                                     std::string("# keep me\nDATABASE_URL=postgres://a:secret@localhost/x\n")}) {
    put(original);
    auto m = v->Move(dir.path, conn());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->Leftover.empty());
    ASSERT_TRUE(v->Restore(dir.path, conn()));
    EXPECT_EQ(read_all(env), original);
  }
}

TEST_F(VaultFiles, PreviewStoresNothing) {
  put("DATABASE_URL=postgres://app:pw@db.example.com/app\n");
  const int before = backend->calls();
  auto p = v->MakePreview(dir.path, conn());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->File, ".env");
  EXPECT_EQ(p->Line, 1);
  EXPECT_EQ(p->Before, "DATABASE_URL=postgres://app:\u2022\u2022\u2022\u2022\u2022\u2022@db.example.com/app");
  EXPECT_EQ(p->After,
            "# Halvorek vault: the real address is in the system keyring (db-\u2026); restore it from Tools \u2192 "
            "Database.\nDATABASE_URL=\"postgres://db-\u2026:\u2022\u2022\u2022\u2022\u2022\u2022@127.0.0.1:7337/"
            "app?sslmode=disable\"");
  EXPECT_EQ(backend->calls(), before);
  EXPECT_EQ(read_all(env), "DATABASE_URL=postgres://app:pw@db.example.com/app\n");
}

TEST_F(VaultFiles, Refusals) {
  put("DATABASE_URL=postgres://app:pw@localhost/app\nDATABASE_URL=postgres://app:pw@localhost/app2\n"
      "SHOP_URL=mysql://u:p@localhost/s\nLONG_URL=postgres://app:" + std::string(1600, 'x') + "@localhost/app\n");
  const std::string before = read_all(env);
  struct Case {
    Conn c;
    const Sentinel* err;
  };
  Conn no_file = conn("SHOP_URL");
  no_file.Kind = "postgres";
  no_file.File.clear();
  const Case cases[] = {
      {conn("DATABASE_URL"), &ErrAmbiguous},
      {conn("SHOP_URL"), &ErrUnsupported},
      {no_file, &ErrUnsupported},
      {conn("LONG_URL"), &ErrTooLong},
  };
  for (const Case& c : cases) {
    auto m = v->Move(dir.path, c.c);
    ASSERT_FALSE(m) << c.c.Name;
    EXPECT_TRUE(m.error().is(*c.err)) << c.c.Name << ": " << m.error().message();
  }
  EXPECT_EQ(read_all(env), before);
  EXPECT_EQ(backend->calls(), 0);
}

TEST_F(VaultFiles, SymlinkedEnvFileIsRefused) {
  const std::string target = dir.path + "/shared.env";
  std::ofstream(target) << "DATABASE_URL=postgres://app:pw@localhost/app\n";
  std::filesystem::create_symlink(target, env);
  auto m = v->Move(dir.path, conn());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrUnsupported));
  EXPECT_TRUE(std::filesystem::is_symlink(env));
  EXPECT_EQ(read_all(target), "DATABASE_URL=postgres://app:pw@localhost/app\n");
}

TEST_F(VaultFiles, FailedWriteLeavesNoItem) {
  // A folder whose path leaves room for ".env" but not for the temporary
  // file beside it: the write fails even for root, after the item was stored.
  std::string deep = dir.path;
  const std::size_t want = 4080;
  while (deep.size() + 201 < want) deep += "/" + std::string(200, 'd');
  deep += "/" + std::string(want - deep.size() - 1, 'e');
  std::filesystem::create_directories(deep);
  const std::string rel = deep.substr(dir.path.size() + 1);
  std::ofstream(deep + "/.env") << "DATABASE_URL=postgres://app:pw@localhost/app\n";
  Conn c;
  c.Kind = "postgres";
  c.Name = "DATABASE_URL";
  c.File = rel + "/.env";
  auto m = v->Move(dir.path, c);
  ASSERT_FALSE(m);
  EXPECT_EQ(read_all(deep + "/.env"), "DATABASE_URL=postgres://app:pw@localhost/app\n");
  EXPECT_GE(backend->calls(), 3);  // stored, read back, then dropped
  EXPECT_EQ(backend->size(), 0u);
  std::string items;
  for (auto& e : std::filesystem::directory_iterator(deep)) items += e.path().filename().string() + " ";
  EXPECT_EQ(items, ".env ");
}

TEST_F(VaultFiles, ResolveOfAnUnknownEntry) {
  auto r = v->Resolve("db-000000000000");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrMissing));
  EXPECT_TRUE(r.error().is(keychain::ErrNotFound));
  backend->set(kService, "db-00000000000a", "bm90IGpzb24=");
  auto bad = v->Resolve("db-00000000000a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrMissing));
}

}  // namespace
}  // namespace morvalix::vault
