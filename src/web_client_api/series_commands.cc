// The series commands of the websocket channel (series_commands.h).
#include "web_client_api/series_commands.h"

namespace korvald::web_client_api {

void RegisterSeriesCommands(HandlerMap& handlers) {
  handlers["getSeries"] = getSeries;
  handlers["getSeriesById"] = getSeriesById;
  handlers["getSeriesList"] = getSeriesList;
  handlers["addSeries"] = addSeries;
  handlers["updateSeries"] = updateSeries;
  handlers["removeSeries"] = removeSeries;
}

}  // namespace korvald::web_client_api
