# Stand-in crates for the room check. ENTRY=ON: a room includes the entry facade, which itself
# includes a room and is included by a test. Else a lower room includes a higher one; BREACH=OFF
# checks that with the order reversed, where the same include runs downward.
include(${CMAKE_CURRENT_LIST_DIR}/../../ZorvRooms.cmake)
set(crate ${CMAKE_CURRENT_LIST_DIR}/crate)
if(ENTRY)
  set(crate ${CMAKE_CURRENT_LIST_DIR}/entry_crate)
  set(order low high)
elseif(BREACH)
  set(order low high)
else()
  set(order high low)
endif()
zorv_check_rooms(${crate} demo errors ${order})
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "room order broken:\n  ${text}")
endif()
