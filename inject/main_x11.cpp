// tiralo-input-inject on X11: events posted through XTEST to the display named by DISPLAY.
#include "common/StdFds.h"
#include "inject/InputInject.h"
#include "platform/events/x11/X11EventSystem.h"

int main() {
  tiralo_reserve_std_fds();
  static tiralo::events::x11::X11EventSystem events;
  tiralo::inject::runInputInject(events);
}
