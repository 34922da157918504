// The engine-wide name list sets, generated lists, default instrument and instrument map, as
// the engine builds them when it opens; Reset deletes whatever was added since.
#pragma once

namespace instrworld {

void Open();
void Reset();
void Close();

}  // namespace instrworld
