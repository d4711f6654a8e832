#pragma once

// The object store: include this for everything a record class and its users need.
//
// Declaring a record (header):
//   struct VBThumbnailKeyObject : plat::store::Object {
//       std::string itemID;
//       std::string deviceSerial;
//       std::string key;
//       static const plat::store::Schema& schema();
//   };
// and (source):
//   const plat::store::Schema& VBThumbnailKeyObject::schema() {
//       using namespace plat::store;
//       static const Schema s = SchemaBuilder<VBThumbnailKeyObject>("VBThumbnailKeyObject")
//           .field("itemID", &VBThumbnailKeyObject::itemID, kPrimaryKey)
//           .field("deviceSerial", &VBThumbnailKeyObject::deviceSerial)
//           .field("key", &VBThumbnailKeyObject::key)
//           .build();
//       return s;
//   }
// Field types: integers and enums, bool, double, std::string (never absent),
// std::optional<std::string> (may be absent), plat::store::Bytes. Defaults are the struct's
// member initialisers (or its constructor).
//
// Using it:
//   auto opened = plat::store::Database::openDefault();   // or open(configuration)
//   if (!opened) { plat::log(opened.error().describe()); return; }
//   auto db = *opened;
//   db->write([&] { db->addOrUpdate(record); });
//   auto rows = db->objects<VBTransmittingItem>()
//                   .where(field("isUpload") == true && field("userName") == user)
//                   .sorted("currentIndex")
//                   .all();
//   auto one = db->objectForPrimaryKey<VBThumbnailKeyObject>(id);   // std::optional
//
// The application's default database is set once at start-up:
//   plat::store::Configuration c;
//   c.path = plat::paths::join(plat::paths::documents(), "Corvina4Mac.realm");
//   c.schemaVersion = 18;
//   plat::store::Configuration::setDefaultConfiguration(c);
#include "platform/store/Configuration.h"
#include "platform/store/Database.h"
#include "platform/store/Migration.h"
#include "platform/store/Predicate.h"
#include "platform/store/Query.h"
#include "platform/store/Schema.h"
#include "platform/store/Value.h"
