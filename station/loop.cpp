// Placeholder until this module is written.
#include "station/station.h"

void main_program() {}
