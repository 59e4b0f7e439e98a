# The rooms of the tree hold by the build, not by convention: a file of one
# part that includes another part's private header does not compile. Each
# check builds, on demand, a one-line source with exactly the include folders
# and links of the part it stands for, and passes only when the compiler says
# the header is not there. A control of each part includes what the part may
# see and must build.
#   filter:  include/zorv and src/common only (not even the kernel's API)
#   host:    what clptool, clpimage's library and plug-ins link: the kernel's
#            public headers (include/zk), never its insides
set(CLP_ROOM_DIR ${CMAKE_BINARY_DIR}/rooms)
function(clp_room name header links)
  set(src ${CLP_ROOM_DIR}/${name}.cpp)
  file(WRITE ${src} "#include \"${header}\"\nint clp_room_${name}() { return 0; }\n")
  add_library(room_${name} OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(room_${name} PRIVATE ${links})
endfunction()

clp_room(filter_control "clpchecked.h" "zorv_interface;clp_common")
clp_room(filter_sees_kernel_api "zkhost.h" "zorv_interface;clp_common")
clp_room(filter_sees_kernel_insides "zkinternal.h" "zorv_interface;clp_common")
clp_room(host_control "zkembed.h" "zorvkernel;clp_common")
clp_room(host_sees_kernel_insides "zkinternal.h" "zorvkernel;clp_common")
clp_room(host_sees_kernel_services "bmpheader.h" "zorvkernel;clp_common")
clp_room(host_sees_filter_insides "filter_internal.h" "zorvkernel;clp_common")

foreach(room filter_sees_kernel_api filter_sees_kernel_insides host_sees_kernel_insides
             host_sees_kernel_services host_sees_filter_insides)
  add_test(NAME rooms_${room} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target room_${room})
  set_tests_properties(rooms_${room} PROPERTIES
    PASS_REGULAR_EXPRESSION "(No such file|cannot open source file|file not found)" RESOURCE_LOCK rooms)
endforeach()
foreach(room filter_control host_control)
  add_test(NAME rooms_${room} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target room_${room})
  set_tests_properties(rooms_${room} PROPERTIES RESOURCE_LOCK rooms)
endforeach()
