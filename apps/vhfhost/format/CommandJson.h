#pragma once
// Commands as JSON, the same for the control socket and the broker: a request object
// {"id", "rtu", "hex", "text", "due", "expires"} and an outcome event
// {"id", "event", "rtu", "channel", "at", "reason" or "detail"}.

#include <nlohmann/json.hpp>
#include <string>

#include "apps/vhfhost/format/CommandRecord.h"

namespace vhfhost {

// Fills `request` from the object's fields (others are left to the caller); "rtu" is
// read only when `withRtu`. False, with one line in `error`, for a field that is wrong.
bool CommandFromJson(const nlohmann::json& object, CommandRequest& request, bool withRtu,
                     std::string& error);
nlohmann::ordered_json OutcomeToJson(const CommandOutcome& outcome);

}  // namespace vhfhost
