// The stand-ins at the operating system's own paths live with the other
// test stand-ins.
#pragma once

#include "testing/standins/system_standins.h"
