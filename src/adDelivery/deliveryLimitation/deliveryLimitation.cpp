// Parsing a limitation string into groups and terms, and calling each term's
// check method; a request's profile is built at its first banner with a limitation.
#include "adDelivery/deliveryLimitation/deliveryLimitation.h"

#include <array>
#include <utility>

#include "adDelivery/deliveryLimitation/methods.h"
#include "adDelivery/deliveryLimitation/validation/validation.h"
#include "adDelivery/globalvariables/globalvariables.h"

namespace adDelivery::deliveryLimitation {

namespace {

constexpr std::string_view kAnd = " and ";
constexpr std::string_view kOr = " or ";

using validation::EveryPiece;

// True when the limitation's verdict and lines depend on the request alone:
// the clock's terms change with the time, the segment test reads files.
bool sameForTheRequest(std::string_view limitation) {
  return limitation.find("VEX_checkTime_") == std::string_view::npos &&
         limitation.find("VEX_checkClient_Segment") == std::string_view::npos;
}

}  // namespace

bool RequestChecks::Check(std::string_view Compiledlimitation) {
  // A banner without limitation passes whoever the visitor is, so its profile is not built.
  if (Compiledlimitation.empty() || Compiledlimitation == "true") return true;
  if (d_) {
    globalvariables::TraceProfile(r_);
  } else {
    d_.emplace(NewDeliverLimitStruct(globalvariables::SetAllGrobalVariables(r_)));
  }
  if (!sameForTheRequest(Compiledlimitation)) return CheckAclsFor(Compiledlimitation, *d_);
  if (const auto it = known_.find(Compiledlimitation); it != known_.end()) {
    logger::Out(it->second.lines);
    return it->second.passed;
  }
  verdict v;
  v.lines.Gather([&] { v.passed = CheckAclsFor(Compiledlimitation, *d_); });
  logger::Out(v.lines);
  const bool passed = v.passed;
  known_.emplace(std::string(Compiledlimitation), std::move(v));
  return passed;
}

bool CheckAcls(std::string_view Compiledlimitation, const structure::ZoneDetails&, const platform::HttpRequest& r) {
  return RequestChecks(r).Check(Compiledlimitation);
}

bool CheckAclsFor(std::string_view Compiledlimitation, const DeliverLimitStruct& d) {
  if (Compiledlimitation.empty() || Compiledlimitation == "true") return true;
  return EveryPiece(Compiledlimitation, kAnd, [&](std::string_view group) {
    if (group.empty()) return false;
    bool passed = false;
    EveryPiece(group, kOr, [&](std::string_view term) {
      if (!term.empty() && CheckAclsIndividual(term, d)) passed = true;
      return !passed;
    });
    return passed;
  });
}

// A term not of the form name('data', 'op') (no "(", a name without a check
// method, other than two quoted arguments) is false: it excludes the banner
// and leaves the rest of the request alone.
bool CheckAclsIndividual(std::string_view term, const DeliverLimitStruct& d) {
  const size_t open = term.find('(');
  if (open == std::string_view::npos) return false;
  const std::string_view name = term.substr(0, open);
  std::string_view rest = term.substr(open + 1);
  rest = rest.substr(0, rest.find('('));
  // The arguments are the runs 'text' in order; what lies between them is ignored.
  std::array<std::string_view, 2> args;
  size_t count = 0;
  for (;;) {
    const size_t q1 = rest.find('\'');
    if (q1 == std::string_view::npos) break;
    const size_t q2 = rest.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) break;
    if (count < args.size()) args[count] = rest.substr(q1 + 1, q2 - q1 - 1);
    ++count;
    rest.remove_prefix(q2 + 1);
  }
  if (count != args.size()) return false;
  return Invokefunction(name, args, d);
}

bool Invokefunction(std::string_view name, std::span<const std::string_view> args, const DeliverLimitStruct& d) {
  const auto& methods = Methods();
  const auto it = methods.find(name);
  if (it == methods.end() || args.size() != 2) return false;
  if (it->second == nullptr) return true;
  return (d.*(it->second))(args[0], args[1]);
}

DeliverLimitStruct NewDeliverLimitStruct(structure::GlobalVariables&& g) {
  DeliverLimitStruct d;
  d.R = g.R;
  d.Ip_address = std::move(g.Ip_address);
  d.Latitude = std::move(g.Latitude);
  d.Longitude = std::move(g.Longitude);
  d.Country_code = std::move(g.Country_code);
  d.Country_name = std::move(g.Country_name);
  d.Subdivision_one = std::move(g.Subdivision_one);
  d.Subdivision_two = std::move(g.Subdivision_two);
  d.Continent = std::move(g.Continent);
  d.City = std::move(g.City);
  d.Postal_code = std::move(g.Postal_code);
  d.UsMetro = std::move(g.UsMetro);
  d.Organisation = std::move(g.Organisation);
  d.ConnectionType = std::move(g.ConnectionType);
  d.Useragent = std::move(g.Useragent);
  d.Os = std::move(g.Os);
  d.Osv = std::move(g.Osv);
  d.OsShort = std::move(g.OsShort);
  d.Language = std::move(g.Language);
  d.Domain = std::move(g.Domain);
  d.Browser = std::move(g.Browser);
  d.BrowserVersion = std::move(g.BrowserVersion);
  d.BrowserShort = std::move(g.BrowserShort);
  d.Hostname = std::move(g.Hostname);
  d.PageURL = std::move(g.PageURL);
  d.RefURL = std::move(g.RefURL);
  d.DomainName = std::move(g.DomainName);
  d.Source = std::move(g.Source);
  return d;
}

std::string CookieValue(const platform::HttpRequest& r, std::string_view name) {
  return platform::RequestCookie(r, name);
}

}  // namespace adDelivery::deliveryLimitation
