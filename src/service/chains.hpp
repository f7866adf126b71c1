// service/chains: the two message chains behind the router, wired in one place at start-up.
#pragma once
#include <memory>

#include "restapi/restclient.hpp"
#include "service/alarm.hpp"
#include "service/message.hpp"
#include "service/zefdef.hpp"

namespace tessarune::service {

// The router every connection copies, with both chains behind it, outer layer first:
//   alarm:    ResponseService → AlarmService    → LogService → ClientService → post_alarm
//   watchdog: ResponseService → WatchdogService → LogService → ClientService → kick_watchdog
// The alarm chain reads `definitions` and keeps its grouped alarms in `groups`; both chains reach
// the back end through `client`, the one the update tasks use too. With a `state_file`, the alarm
// chain writes every change of `groups` to it. Once `stop` is raised, a restore sends nothing more.
[[nodiscard]] MessageService build_message_service(
    SharedDefinitions definitions, GroupAlarms groups,
    std::shared_ptr<const restapi::RestClient> client,
    std::shared_ptr<GroupStateFile> state_file = nullptr, stop_signal::StopFlag stop = {});

}  // namespace tessarune::service
