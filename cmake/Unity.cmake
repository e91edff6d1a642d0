# Unity builds. With KYV_UNITY each target's sources compile in groups of
# about KYV_UNITY_BATCH files of one directory, each group one translation
# unit: the headers every file includes (nlohmann/json, fmt, the record
# machinery, GoogleTest) are read once per group instead of once per file,
# and the inline functions and templates they use are instantiated and
# compiled once per group, which is most of what a file here costs to
# compile. A file's group follows from its directory and its name alone, so
# adding a file regroups nothing outside its own directory (and that only
# when the directory's number of groups grows).
#
# A unity group is one translation unit: file-local names (anonymous
# namespaces, static functions, file-scope using-directives, macros) of the
# files in it meet, and a program that takes one file of an archive takes
# its whole group. The files below clash with another file of their group,
# define macros the files after them do not expect (curses), or reach a
# library that not every program taking their group's other files links
# (tests/support/fleet.cc: kyv_server), or are compiled again in a variant
# of their own by a test program that also links their archive
# (self_update.cc), and compile alone.
option(KYV_UNITY "Compile each target's sources in groups of files of one directory" OFF)
set(KYV_UNITY_BATCH 8 CACHE STRING "Files of one directory per unity group, about")
set(KYV_UNITY_ALONE
  src/bin/kyv/key.cc
  src/kyv_apps/apps/ops.cc
  src/kyv_apps/apps/preview_run.cc
  src/kyv_apps/apps/preview_teardown.cc
  src/kyv_apps/templates/planning_app.cc
  src/kyv_core/plan/desired.cc
  src/kyv_core/self_update.cc
  src/kyv_core/stack/controller/secrets_poll.cc
  src/kyv_daemon/data/databases.cc
  src/kyv_daemon/data/destinations.cc
  src/kyv_daemon/data/jobs.cc
  src/kyv_daemon/servers/route.cc
  src/kyv_server/auth/ops_credentials.cc
  src/kyv_server/history/recorder.cc
  src/kyv_server/server/mcp/session.cc
  src/kyv_tui/tui/terminal.cc
  tests/bin/kyv/org_secret_grammar_test.cc
  tests/bin/kyv/preview_test.cc
  tests/bin/kyv/server_commands_test.cc
  tests/bin/kyv/stack_record_test.cc
  tests/bin/kyv/templates_command_test.cc
  tests/bin/kyv/workspace_commands_test.cc
  tests/incusd_sim/exec_session_test.cc
  tests/kyv_apps/app/git_run_test.cc
  tests/kyv_apps/apps_queue_test.cc
  tests/kyv_apps/apps_records_test.cc
  tests/kyv_apps/s3/standin_test.cc
  tests/kyv_core/client/requests_test.cc
  tests/kyv_core/client/stream_test.cc
  tests/kyv_core/exec/sim_exec_test.cc
  tests/kyv_core/exec/tail_test.cc
  tests/kyv_core/plan/resolve_test.cc
  tests/kyv_core/registry/tls_test.cc
  tests/kyv_core/sandbox/images_test.cc
  tests/kyv_core/secrets/recipients_test.cc
  tests/kyv_core/secrets/store_test.cc
  tests/kyv_core/spec/sandbox_test.cc
  tests/kyv_core/stack/controller/worker_test.cc
  tests/kyv_daemon/call_fairness_test.cc
  tests/kyv_daemon/fleet_lab_test.cc
  tests/kyv_daemon/fleet_upgrade_test.cc
  tests/kyv_daemon/org_router_serve_test.cc
  tests/kyv_daemon/upgrade_serve_test.cc
  tests/kyv_daemon/webhook_serve_test.cc
  tests/kyv_server/server/endpoint_test.cc
  tests/kyv_server/server/ssh_config_test.cc
  tests/kyv_server/servers/pki_test.cc
  tests/kyv_server/servers/stage_vm_test.cc
  tests/kyv_server/servers/store_test.cc
  tests/kyv_server/servers/upgrade_helper_test.cc
  tests/kyv_server/servers/vm_test.cc
  tests/kyv_tui/logs_test.cc
  tests/kyv_tui/stack_view_test.cc
  tests/kyv_tui/ui_test.cc
  tests/kyv_tui/workers_test.cc
  tests/support/fleet.cc
  tools/incusd-sim/guest/proxy.cc
  tools/incusd-sim/guest/sftp_bridge.cc
  tools/incusd-sim/images_publish.cc
)

# Groups the C++ sources of every target defined in `dir` (relative to the
# top of the tree).
function(kyv_unity_targets dir)
  if(NOT KYV_UNITY)
    return()
  endif()
  set(src_dir ${PROJECT_SOURCE_DIR}/${dir})
  get_property(targets DIRECTORY ${src_dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    # The target's own sources, by directory.
    set(dirs "")
    foreach(src ${sources})
      if(NOT src MATCHES "\\.cc$" OR src MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      if(rel MATCHES "^\\.\\./")
        continue()  # generated
      endif()
      cmake_path(GET rel PARENT_PATH parent)
      string(MAKE_C_IDENTIFIER "${parent}" key)
      list(APPEND dirs ${key})
      # Files compiled alone count all the same, so that setting one apart
      # regroups none of the others.
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
      endif()
      math(EXPR count_${key} "${count_${key}} + 1")
      if(NOT rel IN_LIST KYV_UNITY_ALONE)
        list(APPEND files_${key} "${src}|${rel}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    foreach(key ${dirs})
      if(count_${key} EQUAL 1)
        unset(files_${key})
        unset(count_${key})
        continue()  # a group of one is the file itself
      endif()
      math(EXPR groups "(${count_${key}} + ${KYV_UNITY_BATCH} - 1) / ${KYV_UNITY_BATCH}")
      foreach(entry ${files_${key}})
        string(REPLACE "|" ";" entry "${entry}")
        list(GET entry 0 src)
        list(GET entry 1 rel)
        cmake_path(GET rel FILENAME name)
        string(MD5 hash "${name}")
        string(SUBSTRING "${hash}" 0 6 hash)
        math(EXPR group "0x${hash} % ${groups}")
        set_source_files_properties(${src} DIRECTORY ${src_dir} PROPERTIES UNITY_GROUP "${key}_${group}")
      endforeach()
      unset(files_${key})
      unset(count_${key})
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # g++ warns of a class that uses a file-local type only outside the file
    # it compiles, which in a group is every file; compiled alone (as in
    # every build but this one) none of them is warned of.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()
