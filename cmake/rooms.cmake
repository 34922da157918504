# The engine's rooms: each is an OBJECT library (an INTERFACE library when it has only headers)
# that sees its own headers and those of the rooms below it, and nothing else.
#
# A room's headers are linked into BUILD/rooms/ROOM/ under their path from src/ (so that an
# include line still reads "model/seq.h"), and that folder is the room's include path, handed on
# to the rooms above through target_link_libraries. Nothing of the engine is compiled with src/
# on its include path, so an include of a header from a higher room does not compile.
#
# virivu_room(NAME [USES room] FILES pattern...)
#   NAME: the room; its target is virivu_room_NAME.
#   USES: the room just below (the chain is linear: a room may use every room under it).
#   FILES: globs relative to src/ of the room's headers and sources.
# The rooms are listed in VIRIVU_ROOMS from the bottom up.

set(VIRIVU_ROOMS_DIR ${CMAKE_BINARY_DIR}/rooms)
set(VIRIVU_ROOMS "")

function(virivu_room name)
  cmake_parse_arguments(ROOM "" "USES" "FILES" ${ARGN})
  set(globs "")
  foreach(pattern ${ROOM_FILES})
    list(APPEND globs ${CMAKE_SOURCE_DIR}/src/${pattern})
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${globs})
  set(headers ${files})
  list(FILTER headers INCLUDE REGEX "\\.h$")
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(TRANSFORM sources PREPEND ${CMAKE_SOURCE_DIR}/src/)

  set(staged ${VIRIVU_ROOMS_DIR}/${name})
  file(GLOB_RECURSE stale LIST_DIRECTORIES false RELATIVE ${staged} ${staged}/*)
  if(stale)
    list(REMOVE_ITEM stale ${headers})
  endif()
  foreach(header ${stale})
    file(REMOVE ${staged}/${header})
  endforeach()
  foreach(header ${headers})
    if(NOT IS_SYMLINK ${staged}/${header})
      get_filename_component(dir ${header} DIRECTORY)
      file(MAKE_DIRECTORY ${staged}/${dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${header} ${staged}/${header} SYMBOLIC)
    endif()
  endforeach()

  set(target virivu_room_${name})
  if(sources)
    add_library(${target} OBJECT ${sources})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${staged})
  if(ROOM_USES)
    target_link_libraries(${target} ${scope} virivu_room_${ROOM_USES})
  endif()

  set_property(GLOBAL PROPERTY VIRIVU_ROOM_HEADERS_${name} ${headers})
  set(VIRIVU_ROOMS ${VIRIVU_ROOMS} ${name} PARENT_SCOPE)
  list(APPEND VIRIVU_ROOM_FILES ${files})
  set(VIRIVU_ROOM_FILES ${VIRIVU_ROOM_FILES} PARENT_SCOPE)
endfunction()

# virivu_room_table(OUT file)
#   Writes one line a room, bottom up: the room, one of its headers, a header of the room above
#   it (empty for the top room) and its include folders, separated by "|" (tests/rooms).
function(virivu_room_table out)
  set(content "")
  set(rooms ${VIRIVU_ROOMS})
  list(LENGTH rooms count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET rooms ${i} room)
    get_property(own GLOBAL PROPERTY VIRIVU_ROOM_HEADERS_${room})
    list(GET own 0 own)
    set(higher "")
    if(i LESS last)
      math(EXPR next "${i} + 1")
      list(GET rooms ${next} above)
      get_property(higher GLOBAL PROPERTY VIRIVU_ROOM_HEADERS_${above})
      list(GET higher 0 higher)
    endif()
    string(APPEND content "${room}|${own}|${higher}|"
      "$<JOIN:$<TARGET_PROPERTY:virivu_room_${room},INTERFACE_INCLUDE_DIRECTORIES>,:>\n")
  endforeach()
  file(GENERATE OUTPUT ${out} CONTENT "${content}")
endfunction()
