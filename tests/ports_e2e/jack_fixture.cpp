// The private JACK server and the test's own client of the device tests, for this program too.
#include "../e2e/jack_fixture.cpp"
