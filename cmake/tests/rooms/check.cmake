# A stand-in crate whose lower room includes a higher one; BREACH=OFF checks it with the order
# reversed, where the same include runs downward.
include(${CMAKE_CURRENT_LIST_DIR}/../../ZorvRooms.cmake)
if(BREACH)
  set(order low high)
else()
  set(order high low)
endif()
zorv_check_rooms(${CMAKE_CURRENT_LIST_DIR}/crate demo errors ${order})
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "room order broken:\n  ${text}")
endif()
