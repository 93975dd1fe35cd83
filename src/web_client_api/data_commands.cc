/*
 * Registers the ten data handlers of data_handlers.h under their websocket command names.
 */
#include "web_client_api/commands.h"
#include "web_client_api/data_handlers.h"

namespace korvald::web_client_api {

// The names are exact map keys, so a request's command name must match these strings, case
// included.
void RegisterDataCommands(HandlerMap& handlers) {
  handlers["getValue"] = getValue;
  handlers["getRange"] = getRange;
  handlers["getBoundary"] = getBoundary;
  handlers["getFromCP"] = getFromCP;
  handlers["getRangeFromCP"] = getRangeFromCP;
  handlers["getCP"] = getCP;
  handlers["getMath"] = getMath;
  handlers["addRow"] = addRow;
  handlers["deleteRow"] = deleteRow;
  handlers["findItems"] = findItems;
}

}  // namespace korvald::web_client_api
