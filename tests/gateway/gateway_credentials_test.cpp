#include "gateway/gateway_credentials.hpp"

#include "base/task_group.hpp"
#include "support/co_test.hpp"
#include "support/log_capture.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put_credential(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

void write_worker_identity(const fs::path& dir, const std::string& worker_id, const std::string& ca_pem) {
  fs::create_directories(dir);
  put_credential(dir / "identity.json",
      fmt::format(R"({{"worker_id":"{}","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
                  R"("spki_pin":"pin","controller_url":"wss://controller:8443/ws/worker"}})",
                  worker_id));
  put_credential(dir / "key.pem", "-----BEGIN X-----\n-----END X-----\n");
  put_credential(dir / "cert.pem", "-----BEGIN X-----\n-----END X-----\n");
  put_credential(dir / "ca.pem", ca_pem);
}

const test::PkiEntity& pki_entity(const char* name) { return test::loopback_pki().at(name); }

TEST(GatewayIdentity, ReadsTheFourFiles) {
  test::TempDir dir;
  EXPECT_EQ(read_data_gateway_identity(dir.path), std::nullopt);
  put_credential(dir.path / "data_gateway_key.pem", "KEY\n");
  put_credential(dir.path / "data_gateway_cert.pem", "CERT\n");
  EXPECT_EQ(read_data_gateway_identity(dir.path), std::nullopt);
  put_credential(dir.path / "data_token", " \n");
  EXPECT_EQ(read_data_gateway_identity(dir.path), std::nullopt);
  put_credential(dir.path / "data_token", "  tok \n");
  put_credential(dir.path / "metrics_scrape_token", " \t\n");
  auto id = read_data_gateway_identity(dir.path);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key_pem, "KEY\n");  // key and certificate texts are used whole
  EXPECT_EQ(id->cert_pem, "CERT\n");
  EXPECT_EQ(id->data_token, "tok");
  EXPECT_EQ(id->metrics_scrape_token, std::nullopt);
  put_credential(dir.path / "metrics_scrape_token", "scrape\n");
  EXPECT_EQ(read_data_gateway_identity(dir.path)->metrics_scrape_token, "scrape");
  put_credential(dir.path / "data_gateway_key.pem", "\n\n");
  EXPECT_EQ(read_data_gateway_key(dir.path), std::nullopt);
  EXPECT_EQ(read_data_gateway_identity(dir.path), std::nullopt);
}

TEST(GatewayLeaf, BuildErrors) {
  const auto& leaf = pki_entity("leaf");
  EXPECT_TRUE(build_gateway_leaf(leaf.cert_pem, leaf.key_pem));
  struct Row {
    std::string cert, key, error;
  };
  const std::vector<Row> rows = {
      {"no pem here", leaf.key_pem, "tls: no server cert in PEM"},
      {leaf.cert_pem, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "tls: server key not PKCS#8"},
      // A key that is not the certificate's would fail every handshake.
      {leaf.cert_pem, pki_entity("foreign").key_pem, "tls: private key does not match the certificate"},
  };
  for (const auto& row : rows) {
    auto built = build_gateway_leaf(row.cert, row.key);
    ASSERT_FALSE(built) << row.error;
    EXPECT_EQ(built.error().message(), row.error);
  }
  auto ca = build_worker_ca_verifier("nothing");
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(), "tls: no worker CA cert in PEM");
  EXPECT_TRUE(build_worker_ca_verifier(pki_entity("ca").cert_pem));
}

// Drives the reload task with its wake-up only (its timer never fires here).
class GatewayReload : public ::testing::Test {
 protected:
  void SetUp() override {
    write_worker_identity(dir.path, "node-a", pki_entity("ca").cert_pem);
    put_credential(dir.path / "data_gateway_key.pem", pki_entity("leaf").key_pem);
    put_credential(dir.path / "data_gateway_cert.pem", pki_entity("leaf").cert_pem);
    put_credential(dir.path / "data_token", "token-1\n");
    put_credential(dir.path / "metrics_scrape_token", "scrape-1\n");
    cells.leaf = std::make_shared<ReloadingResolver>(*build_gateway_leaf(pki_entity("leaf").cert_pem, pki_entity("leaf").key_pem));
    cells.data_token = std::make_shared<TextCell>("token-1");
    cells.metrics_scrape_token = std::make_shared<OptionalTextCell>(std::optional<std::string>("scrape-1"));
    cells.verifier = std::make_shared<ReloadingClientVerifier>(*build_worker_ca_verifier(pki_entity("ca").cert_pem));
    cells.source_node_id = std::make_shared<TextCell>("node-a");
    first_leaf = cells.leaf->current();
    group.spawn("reload", reload_gateway_credentials(dir.path, {pki_entity("leaf").cert_pem, pki_entity("ca").cert_pem},
                                                     cells, wake, std::chrono::hours(1)));
    settle();  // the first iteration records the stamps
  }
  void TearDown() override { block_on(group.close()); }

  // Returns once an iteration that started after the call has ended and the task
  // waits again, so that nothing it reads can change under a running iteration.
  void settle() {
    wake.raise();
    ASSERT_TRUE(test::wait_until([&] { return wake.idle_waiter(); }, std::chrono::minutes(5)))
        << "the reload task never came back to its wait";
  }

  test::TempDir dir;
  GatewayCredentialCells cells;
  std::shared_ptr<const CertifiedKey> first_leaf;
  Signal wake;
  TaskGroup group;
};

TEST_F(GatewayReload, TokensRotateAndIdenticalRewritesStaySilent) {
  test::LogCapture logs;
  put_credential(dir.path / "data_token", "token-1\n");  // new stamp, same value
  settle();
  EXPECT_EQ(logs.count({"data gateway:"}), 0u) << logs.text();
  put_credential(dir.path / "data_token", "token-2 \n");
  settle();
  EXPECT_EQ(*cells.data_token->load(), "token-2");
  EXPECT_EQ(logs.count({"data gateway: data token rotated"}), 1u);
  fs::remove(dir.path / "metrics_scrape_token");
  settle();
  EXPECT_EQ(*cells.metrics_scrape_token->load(), std::nullopt);
  EXPECT_EQ(logs.count({"data gateway: metrics-scrape token updated"}), 1u);
  EXPECT_EQ(logs.text().find("token-2"), std::string::npos);
  EXPECT_EQ(cells.leaf->current(), first_leaf);
}

TEST_F(GatewayReload, AnEmptiedFileFreezesEverything) {
  test::LogCapture logs;
  put_credential(dir.path / "data_token", "");
  write_worker_identity(dir.path, "node-b", pki_entity("other").cert_pem);
  put_credential(dir.path / "metrics_scrape_token", "scrape-2\n");
  settle();
  EXPECT_EQ(logs.count({"data gateway"}), 0u) << logs.text();
  EXPECT_EQ(*cells.data_token->load(), "token-1");
  EXPECT_EQ(*cells.source_node_id->load(), "node-a");
  EXPECT_EQ(*cells.metrics_scrape_token->load(), std::optional<std::string>("scrape-1"));
  put_credential(dir.path / "data_token", "token-1\n");
  settle();
  EXPECT_EQ(*cells.source_node_id->load(), "node-b");
  EXPECT_EQ(*cells.metrics_scrape_token->load(), std::optional<std::string>("scrape-2"));
  EXPECT_EQ(logs.count({"data gateway: source node identity reloaded"}), 1u);
  EXPECT_EQ(logs.count({"data gateway: worker client CA reloaded"}), 1u);
  EXPECT_EQ(logs.count({"data gateway: data token rotated"}), 0u);
}

TEST_F(GatewayReload, ABadOrMismatchedLeafKeepsTheWorkingOne) {
  test::LogCapture logs;
  // The foreign certificate under the old key: it would fail every handshake.
  put_credential(dir.path / "data_gateway_cert.pem", pki_entity("foreign").cert_pem);
  settle();
  EXPECT_EQ(cells.leaf->current(), first_leaf);
  // (An iteration may see the file's stamp while it is being written, and the next
  // its final one: a failed reload is said once per change it sees.)
  EXPECT_GE(logs.count({"data gateway: leaf reload failed", "private key does not match the certificate"}), 1u)
      << logs.text();
  EXPECT_EQ(logs.count({"server leaf reloaded"}), 0u);
  put_credential(dir.path / "data_gateway_cert.pem", "-----BEGIN JUNK-----\n-----END JUNK-----\n");
  settle();
  EXPECT_GE(logs.count({"data gateway: leaf reload failed", "tls: no server cert in PEM"}), 1u) << logs.text();
  EXPECT_EQ(cells.leaf->current(), first_leaf);
  // Its key follows: the pair is taken up.
  put_credential(dir.path / "data_gateway_key.pem", pki_entity("foreign").key_pem);
  put_credential(dir.path / "data_gateway_cert.pem", pki_entity("foreign").cert_pem);
  settle();
  EXPECT_NE(cells.leaf->current(), first_leaf);
  EXPECT_EQ(logs.count({"data gateway: server leaf reloaded"}), 1u);
  EXPECT_EQ(logs.text().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(GatewayReload, ABrokenCaIsRetriedAndTheOldOneKept) {
  test::LogCapture logs;
  write_worker_identity(dir.path, "node-a", "no certificate here");
  settle();
  settle();
  // Every wake-up tries again while the CA text stays broken.
  EXPECT_GE(logs.count({"data gateway: worker client CA reload failed", "tls: no worker CA cert in PEM"}), 2u)
      << logs.text();
  fs::remove(dir.path / "identity.json");
  settle();
  EXPECT_GE(logs.count({"data gateway: worker identity reload failed"}), 1u);
  write_worker_identity(dir.path, "node-a", pki_entity("other").cert_pem);
  settle();
  EXPECT_EQ(logs.count({"data gateway: worker client CA reloaded"}), 1u);
}

}  // namespace
}  // namespace gpuz::gateway
