# Every warning setting of the tree. Each exception names the GCC 12 fault it answers, so it can go
# when the compiler is upgraded; none hides a class of warning from code it was not made for.

# quorv_warnings(<target>): the warning set for our own code (never for generated code).
function(quorv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    # Aggregates are initialised with some fields left at their defaults on purpose.
    -Wno-missing-field-initializers
    # False reports when optimising (inlined std::string concatenation; moves of optionals inside
    # variants): still shown, never fatal, so a real one is seen without breaking the build.
    -Wno-error=restrict -Wno-error=maybe-uninitialized
    # Under ThreadSanitizer GCC 12 warns at Asio's fenced blocks, as TSan ignores fences; Asio's
    # handler queues synchronise through mutexes and atomics that TSan does see.
    $<$<BOOL:${QUORV_TSAN}>:-Wno-tsan>)
endfunction()

# quorv_coroutine_target(<target>...): targets whose code runs Asio coroutines. GCC 12 pairs the
# sized operator delete of a coroutine frame with the wrong operator new and reports a mismatch
# in every function that frees one. Targets that do not exist (tests when BUILD_TESTING is off)
# are passed over.
function(quorv_coroutine_target)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endfunction()

# quorv_source_warnings(): exceptions narrower than a target, file by file. Called once all
# components are added; a file that has moved stops the configuration rather than losing its line.
function(quorv_source_warnings)
  # The store's files: GCC 12 warns falsely about variant members of the Raft error records when
  # it inlines their moves, and about map members of the records the core's tests build in place.
  set(store ${PROJECT_SOURCE_DIR}/store)
  foreach(file src/raft/engine/core.cpp src/raft/engine/raft.cpp tests/raft_core_test.cpp tests/raft_sim.cpp)
    if(NOT EXISTS ${store}/${file})
      message(FATAL_ERROR "cmake/Warnings.cmake names store/${file}, which is gone: update the list")
    endif()
    set_source_files_properties(${store}/${file} DIRECTORY ${store}
                                PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endforeach()
endfunction()
