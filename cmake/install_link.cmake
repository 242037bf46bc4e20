# Makes DESTDIR/PREFIX/DIR/NAME a relative symbolic link to bin/toolcase.
function(tc_install_link dir name)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/${dir}")
  file(RELATIVE_PATH target "${root}/${dir}" "${root}/bin/toolcase")
  file(CREATE_LINK "${target}" "${root}/${dir}/${name}" SYMBOLIC)
endfunction()
