#include "net/server/http_serve.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gpuz::net {
namespace {

// A request's Transfer-Encoding, all of its fields read as one list: chunked alone
// is a body the listener can find the end of; a list that does not end in chunked
// is not (its bytes would be read as the next request); codings before chunked are
// not decoded here.
TEST(RequestFraming, TransferCodings) {
  struct Row {
    const char* name;
    unsigned version;
    HeaderList headers;
    std::optional<RequestEnd> fault;
  };
  const std::vector<Row> rows = {
      {"none", 11, {{"Content-Length", "4"}}, std::nullopt},
      {"chunked", 11, {{"Transfer-Encoding", "chunked"}}, std::nullopt},
      {"any letter case and blanks", 11, {{"transfer-encoding", " Chunked\t"}}, std::nullopt},
      {"empty list elements", 11, {{"Transfer-Encoding", ", chunked,"}}, std::nullopt},
      {"chunked then gzip", 11, {{"Transfer-Encoding", "chunked, gzip"}}, RequestEnd::UnframedBody},
      {"a word holding chunked", 11, {{"Transfer-Encoding", "xchunked"}}, RequestEnd::UnframedBody},
      {"gzip alone", 11, {{"Transfer-Encoding", "gzip"}}, RequestEnd::UnframedBody},
      {"gzip beside a length", 11, {{"Transfer-Encoding", "gzip"}, {"Content-Length", "4"}}, RequestEnd::UnframedBody},
      {"an empty value", 11, {{"Transfer-Encoding", ""}}, RequestEnd::UnframedBody},
      {"chunked with a parameter", 11, {{"Transfer-Encoding", "chunked;x=1"}}, RequestEnd::UnframedBody},
      {"chunked twice", 11, {{"Transfer-Encoding", "chunked, chunked"}}, RequestEnd::UnframedBody},
      {"chunked on HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, RequestEnd::UnframedBody},
      {"gzip before chunked", 11, {{"Transfer-Encoding", "gzip, chunked"}}, RequestEnd::UnsupportedCoding},
      {"gzip and chunked in two fields", 11, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       RequestEnd::UnsupportedCoding},
      {"chunked and gzip in two fields", 11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
       RequestEnd::UnframedBody},
  };
  for (const auto& row : rows) EXPECT_EQ(transfer_coding_fault(row.version, row.headers), row.fault) << row.name;
}

}  // namespace
}  // namespace gpuz::net
