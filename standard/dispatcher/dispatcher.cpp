#include "standard/dispatcher/dispatcher.hpp"

#include <utility>

namespace tavrin::dispatcher {

Dispatcher::Dispatcher(log::Logger logger, BackgroundConfig cfg)
    : logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      http_(http::ClientOptions{.timeout = kRequestLimit}),
      fhir_(http_, cfg_.fhirURL, logger_),
      pacs_(http_, cfg_.pacsURL, logger_),
      orders_(fhir_, pacs_, cfg_.timeZone, logger_),
      locations_(fhir_, logger_),
      writeBack_(std::make_shared<db::WriteBack>(cfg_.databaseURL, logger_)),
      earlyPass_(std::make_unique<EarlyPass>()) {}

WorkTables Dispatcher::workTables(db::DBConnectionManager& dbManager, const Context& work) const {
    return WorkTables([&dbManager] { return dbManager.pool(); }, cfg_.databaseSchema, writeBack_, work, logger_);
}

}  // namespace tavrin::dispatcher
