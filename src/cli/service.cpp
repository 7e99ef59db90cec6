// Outside Windows there is no service control manager: the command points at the systemd unit.
#ifndef _WIN32
#include "cli/service.h"

namespace tilara {

int serviceCommand(const std::vector<std::string>&, int (*)(), std::ostream&, std::ostream& err) {
  err << "tilara-server: команда service — для Windows. В Linux сервер запускает systemd:\n"
         "  systemctl enable --now tilara   (служба tilara.service из пакета)\n";
  return 2;
}

}  // namespace tilara
#endif  // _WIN32
