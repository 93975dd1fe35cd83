#include "startup.h"

#include "Velkorn/Config/config_file.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn.h"
#include "project/project.h"

namespace korvald {

cust_error::Status LoadConfiguration(const std::string& main_path, const char* argv0,
                                     const Options& opts, StartupSettings* out) {
  config::MainPath = main_path;
  auto loaded = config::LoadConfigAtStart(opts.cfg, argv0 ? argv0 : "");
  if (!loaded) return cust_error::Fail(loaded.error());
  // Only options present on the command line replace their keys.
  if (opts.IsSet("cpu")) config::Cfg.Update([&](config::CfgValuesT& v) { v.CPU = opts.cpu; });
  if (opts.IsSet("tp")) config::Cfg.Update([&](config::CfgValuesT& v) { v.Port = opts.tp; });
  // The size limit of bases that have none of their own; parsed when such a base is used.
  velkorn::SizeDB = opts.size;
  out->cpu = config::Cfg.CPU();
  out->tcp_address = config::Cfg.Address();
  out->tcp_port = config::Cfg.Port();
  return {};
}

cust_error::Status OpenCatalogue(const std::string& main_path) {
  auto db = project::OpenCatalogue(main_path);
  if (!db) return cust_error::Fail(db.error());
  return {};
}

cust_error::Status InitBases() { return velkorn::Bases.Init(); }

void DisposeBases() { (void)velkorn::Bases.Dispose(); }

}  // namespace korvald
