#include "app/placeholders.h"

namespace vt::app {


}  // namespace vt::app
