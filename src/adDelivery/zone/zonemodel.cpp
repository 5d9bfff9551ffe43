// The zone query. Its 27 columns are read by position into nullable holders,
// so a NULL in any column reads as its field's zero value and the columns
// after it are still read: a publisher without comments or a zone without a
// passback tag is still a whole zone.
#include <vector>

#include "adDelivery/zone/zone.h"
#include "configuration/configuration.h"
#include "db/db.h"
#include "logger/logger.h"

namespace adDelivery::zone {

namespace {

std::string zoneStatement(int64_t zoneId) {
  const std::string p = configuration::GetConfig("prefix", "table");
  return "SELECT z.zoneid, z.zonename, z.affiliateid, z.delivery, z.zonetype, z.width, z.height, z.prepend, "
         "z.append, z.inventory_type, z.ssp_buyer, z.block, z.capping, z.session_capping, z.inv_type, "
         "z.passbacktag, a.comments, vidtype, reward, amount, position, layout, infeedads, infeedpos, "
         "adposition, adinterval, a.name AS affiliate_name FROM " +
         p + "zones AS z INNER JOIN " + p + "affiliates AS a ON a.affiliateid = z.affiliateid WHERE z.zoneid = " +
         std::to_string(zoneId);
}

}  // namespace

void ZoneInfoQuery(int64_t zoneId, structure::ZoneDetails& dest) {
  const std::string statement = zoneStatement(zoneId);
  logger::Out("db query " + statement);
  structure::ZoneDetails& z = dest;
  // Column by column, in the statement's order: integer columns and text columns.
  struct IntCol { int64_t* field; platform::NullInt64 v; };
  struct TextCol { std::string* field; platform::NullString v; };
  std::vector<db::ScanDest> dests;
  std::vector<IntCol> ints;
  std::vector<TextCol> texts;
  ints.reserve(11);
  texts.reserve(16);
  auto i = [&](int64_t& f) { ints.push_back({&f, {}}); dests.push_back(&ints.back().v); };
  auto t = [&](std::string& f) { texts.push_back({&f, {}}); dests.push_back(&texts.back().v); };
  i(z.Zoneid); t(z.Zonename); i(z.Affiliateid); t(z.Delivery); i(z.Zonetype); i(z.Width); i(z.Height);
  t(z.Prepend); t(z.Append); i(z.Inventory_type); t(z.Ssp_buyer); i(z.Block); i(z.Capping);
  i(z.Session_capping); i(z.Inv_type); t(z.Passbacktag); t(z.Comments); i(z.Vidtype); t(z.Reward);
  t(z.Amount); t(z.Position); t(z.Layout); t(z.Infeedads); t(z.Infeedpos); t(z.Adposition);
  t(z.Adinterval); t(z.Affiliate_name);
  db::DbQueryRow(statement).Scan(dests);
  // Whatever the scan reported, every column read so far is copied.
  for (const IntCol& c : ints) *c.field = c.v.Int64;
  for (const TextCol& c : texts) *c.field = c.v.String;
}

}  // namespace adDelivery::zone
