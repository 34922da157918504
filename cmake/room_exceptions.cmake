# Includes of headers from a higher room that the engine still makes, each a seam to be made.
# The build refuses every other upward include.
virivu_room_exception(ROOM model HEADERS files/seq_file.h play/metronome.h)
