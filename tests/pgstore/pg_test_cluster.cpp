// Test schemas in the throwaway cluster.
#include "tests/pgstore/pg_test_cluster.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <pqxx/pqxx>
#include <random>

namespace kestrova::backend::testing {

// Finds the cluster and ties a schema's life to a PgSchema object. A non-empty address in the
// environment wins over the file. Setup failures do not throw but leave their reason in error_,
// which makes ok() false and turns the destructor into a no-op.
std::string ClusterUrl(std::string* why) {
  if (const char* url = std::getenv("KESTROVA_PG_URL"); url && *url) return url;
  const char* file = std::getenv("KESTROVA_PG_URL_FILE");
  if (!file || !*file) {
    if (why)
      *why =
          "no PostgreSQL test cluster: run the tests through ctest (its pg_cluster fixture "
          "starts one), or start tests/pgstore/pg_cluster.sh start DIR and set "
          "KESTROVA_PG_URL_FILE=DIR/url";
    return {};
  }
  std::ifstream in(file);
  std::string url;
  if (!std::getline(in, url) || url.empty()) {
    if (why)
      *why = std::string("the PostgreSQL test cluster did not start: ") + file +
             " is missing or empty (see the output of the pg_cluster.start test)";
    return {};
  }
  return url;
}

PgSchema::PgSchema() {
  base_ = ClusterUrl(&error_);
  if (base_.empty()) return;
  // The random part separates test processes running at once, the counter separates schemas within
  // one process.
  static std::atomic<unsigned> counter{0};
  name_ = "t" + std::to_string(std::random_device{}()) + "_" + std::to_string(counter++);
  // "%3D" is an encoded "=", so the server receives -csearch_path=NAME and every connection made
  // with this URL starts in the schema.
  url_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         name_;
  try {
    pqxx::connection conn(base_);
    // Without a surrounding transaction the schema exists as soon as the statement ends, with no
    // commit needed.
    pqxx::nontransaction tx(conn);
    tx.exec("CREATE SCHEMA " + tx.quote_name(name_));
  } catch (const std::exception& e) {
    error_ = std::string("cannot use the PostgreSQL test cluster: ") + e.what();
  }
}

PgSchema::~PgSchema() {
  if (!ok()) return;
  try {
    pqxx::connection conn(base_);
    pqxx::nontransaction tx(conn);
    tx.exec("DROP SCHEMA " + tx.quote_name(name_) + " CASCADE");
  } catch (const std::exception&) {
    // The cluster goes away with the fixture anyway.
  }
}

std::string PgSchema::Query(const std::string& sql) {
  try {
    pqxx::connection conn(url_);
    pqxx::nontransaction tx(conn);
    const pqxx::result r = tx.exec(sql);
    // A null field also reads as "", so callers cannot tell it from an empty result.
    if (r.empty() || r.columns() == 0 || r[0][0].is_null()) return "";
    return r[0][0].c_str();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace kestrova::backend::testing
