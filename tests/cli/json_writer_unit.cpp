#include "../../apps/virivu/json.cpp"
