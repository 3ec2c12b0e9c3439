// The throwaway PostgreSQL cluster the tests run against (tests/pgstore/pg_cluster.sh, started by
// CTest's pg_cluster fixture). Each test gets a schema of its own, so tests never see each
// other's rows and a test's tables go with it.
#pragma once

#include <memory>
#include <string>

namespace kestrova::backend::testing {

// The cluster's URL: $KESTROVA_PG_URL, or the first line of the file $KESTROVA_PG_URL_FILE
// names. Empty, with the reason in `why`, when there is none.
std::string ClusterUrl(std::string* why);

class PgSchema {
 public:
  // Creates a fresh schema; on failure ok() is false and error() says why.
  PgSchema();
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // A URL whose connections work in this schema.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs fixed SQL in this schema; the first field of the first row as text ("" for none), or
  // "error: ..." when it fails.
  std::string Query(const std::string& sql);

 private:
  std::string base_;
  std::string name_;
  std::string url_;
  std::string error_;
};

}  // namespace kestrova::backend::testing
