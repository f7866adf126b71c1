/*
 * Builds the alarm and watchdog chains from the innermost service outwards and hands both to the
 * router's builder. Each chain has its own ClientService and LogService, but both post through the
 * same RestClient.
 */
#include "service/chains.hpp"

#include <utility>

#include "service/client.hpp"
#include "service/log.hpp"
#include "service/response.hpp"
#include "service/watchdog.hpp"

namespace tessarune::service {

MessageService build_message_service(SharedDefinitions definitions, GroupAlarms groups,
                                     std::shared_ptr<const restapi::RestClient> client,
                                     std::shared_ptr<GroupStateFile> state_file,
                                     stop_signal::StopFlag stop) {
  using std::make_shared;
  using Exchange = LogService<ClientService>;
  // The client pointer is copied into both chains, as moving it into one would leave the other
  // null; the remaining arguments have one user each and are moved.
  return MessageServiceBuilder()
      .alarm_service(make_shared<ResponseService<AlarmService>>(
          make_shared<AlarmService>(std::move(definitions), std::move(groups),
                                    make_shared<Exchange>(make_shared<ClientService>(client)),
                                    std::move(state_file), std::move(stop))))
      .watchdog_service(make_shared<ResponseService<WatchdogService>>(
          make_shared<WatchdogService>(make_shared<Exchange>(make_shared<ClientService>(client)))))
      .build();
}

}  // namespace tessarune::service
