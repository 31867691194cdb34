// A provider context for the metadata reader tests: answers vendor
// properties and the server version from fields, records every query it is
// asked to run (text, names, values and the text with the values bound) and
// answers it with the rows its Answer hook gives.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbx_framework.h"

namespace jvo::test {

struct TRecordedQuery {
  std::string Sql;
  std::vector<std::string> Names;
  std::vector<TDBXValue> Values;
  std::string Bound;
};

class TRecordingContext : public TDBXProviderContext {
 public:
  std::map<std::string, std::string> Vendor;
  std::string Version = "15.00.2000";
  std::vector<TRecordedQuery> Queries;
  std::function<std::vector<std::vector<TDBXValue>>(const TRecordedQuery&)> Answer;

  std::string GetVendorProperty(const std::string& name) override {
    auto it = Vendor.find(name);
    return it == Vendor.end() ? std::string() : it->second;
  }
  std::string GetProductVersion() override { return Version; }
  std::unique_ptr<TDBXTable> ExecuteQuery(const std::string& sql, const std::vector<std::string>& names,
                                          const std::vector<TDBXValue>& values) override {
    Queries.push_back({sql, names, values, BindNamedParameters(sql, names, values)});
    std::vector<std::vector<TDBXValue>> rows;
    if (Answer) rows = Answer(Queries.back());
    const int columns = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    return std::make_unique<TDBXRowsTable>(columns, std::move(rows));
  }
};

}  // namespace jvo::test
