# find_package(Quenlix): the imported targets Quenlix::quenlix (the library, with the platform)
# and Quenlix::platform (the event queue, the simulated boards and the USB report).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/QuenlixTargets.cmake")
