# Run by "cmake --install" (install(SCRIPT)): the programs' data, settings,
# units and examples, at paths computed from the prefix given then.
# QT_SOURCE_DIR is set by cmake/Install.cmake.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc/quill-tessel")
  set(state "/var/lib/quill-tessel")
  set(units "/lib/systemd/system")
else()
  set(etc "${prefix}/etc/quill-tessel")
  set(state "${prefix}/var/lib/quill-tessel")
  set(units "${prefix}/lib/systemd/system")
endif()
set(share "${prefix}/share/quill-tessel")
set(src "${QT_SOURCE_DIR}")

# install_dir(FROM TO): a directory tree, if the source tree has it.
function(install_dir from to)
  if(IS_DIRECTORY "${src}/${from}")
    file(INSTALL "${src}/${from}/" DESTINATION "${to}" PATTERN ".installed" EXCLUDE)
  endif()
endfunction()

# link(TARGET NAME): a symbolic link NAME (under DESTDIR) to TARGET.
function(link target name)
  get_filename_component(dir "$ENV{DESTDIR}${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(REMOVE "$ENV{DESTDIR}${name}")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${name}" SYMBOLIC)
  message(STATUS "Installing: $ENV{DESTDIR}${name} -> ${target}")
endfunction()

# Working directories.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${share}/quill-mux")
install_dir(quill-inject/public "${share}/quill-inject/public")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${share}/quill-inject")
install_dir(quill-mvc/swagger "${share}/quill-mvc/swagger")
install_dir(tessel-inject/templates "${share}/tessel-inject/templates")
install_dir(tessel-inject/public "${share}/tessel-inject/public")
install_dir(tessel-mvc/views "${share}/tessel-mvc/views")
install_dir(tessel-mvc/static "${share}/tessel-mvc/static")
file(INSTALL "${src}/scripts/schema.sql" DESTINATION "${share}")

# Settings in /etc, found by the MVC programs as conf/app.conf.
file(INSTALL "${src}/quill-mvc/conf/app.conf" DESTINATION "${etc}/quill-mvc")
file(INSTALL "${src}/tessel-mvc/conf/app.conf" DESTINATION "${etc}/tessel-mvc")
link("${etc}/quill-mvc" "${share}/quill-mvc/conf")
link("${etc}/tessel-mvc" "${share}/tessel-mvc/conf")
file(GLOB env_files "${src}/deploy/env/*.env")
file(INSTALL ${env_files} DESTINATION "${etc}")

# Tiles: one set for both mosaic programs, made by the package's postinst
# (tessel-tiles generate) or by hand.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${state}/tiles")
link("${state}/tiles" "${share}/tessel-inject/tiles")
link("${state}/tiles" "${share}/tessel-mvc/tiles")

# systemd units, their paths made to match the prefix.
file(GLOB unit_files "${src}/deploy/systemd/*.service" "${src}/deploy/systemd/*.socket")
foreach(unit IN LISTS unit_files)
  file(READ "${unit}" text)
  string(REPLACE "/usr/bin/" "${prefix}/bin/" text "${text}")
  string(REPLACE "/usr/share/quill-tessel" "${share}" text "${text}")
  string(REPLACE "/usr/share/doc/quill-tessel" "${prefix}/share/doc/quill-tessel" text "${text}")
  string(REPLACE "/etc/quill-tessel" "${etc}" text "${text}")
  get_filename_component(name "${unit}" NAME)
  file(WRITE "$ENV{DESTDIR}${units}/${name}" "${text}")
  message(STATUS "Installing: $ENV{DESTDIR}${units}/${name}")
endforeach()

# Documentation and the cluster's configuration examples.
set(doc "${prefix}/share/doc/quill-tessel")
file(INSTALL "${src}/README.md" DESTINATION "${doc}")
file(INSTALL "${src}/deploy/README.md" DESTINATION "${doc}/deploy")
install_dir(deploy/haproxy "${doc}/deploy/haproxy")
install_dir(deploy/patroni "${doc}/deploy/patroni")
install_dir(deploy/etcd "${doc}/deploy/etcd")
