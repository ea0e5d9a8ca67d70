# A scratch computer for the test build of the application against the test bed's demo account
# (testbed/demo.h): a fresh home, login-session folder and launchd root under one folder, an
# applications folder with a ChatGPT whose Node.js is this machine's (the agent runtime runs on
# it), the test bed itself, and a stand-in for the browser that the sign-in page is opened in.
# Nothing of the user's own home, keyring or launchd is touched. Sourced, never run; used by
# scripts/run --testbed and the real window's tests, each inside a private D-Bus session with its
# own keyring (scripts/with-test-session).
#
#   demo_computer_start <folder> <build folder> <browser: answer|record> [<bed script>]
#       Makes the computer in <folder> (which must exist and be empty) and starts the test bed;
#       exports HOME, XDG_RUNTIME_DIR, VELMO_LAUNCHD_ROOT and the VELMO_TEST_* variables of the
#       test build; a bed script (velmo-testbed --script) adds its routes to the bed's. The
#       browser stand-in writes each link it is asked to open to <folder>/opened, one a line;
#       "answer" also signs in at once when the link is the bed's sign-in page, following it and
#       handing the link it leads back to a later launch of the application, as a browser would.
#   demo_computer_store_session
#       Stores the demo account's hub session in the keyring, as a sign-in would have.
#   demo_computer_stop
#       Ends the background service the application may have started and the test bed.
#
# Sets demo_app (the test build), demo_bed_url and demo_opened.

demo_computer_start() {
  local folder=$1 build=$2 browser=$3 bed_args=()
  [[ -n ${4:-} ]] && bed_args=(--script "$4")
  demo_app="$build/Velmo Desktop.app/Contents/MacOS/velmo-desktop-testable"
  demo_opened=$folder/opened
  export HOME=$folder/home XDG_RUNTIME_DIR=$folder/run VELMO_LAUNCHD_ROOT=$folder/launchd
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
  mkdir -p "$HOME" "$VELMO_LAUNCHD_ROOT"
  mkdir -m 700 "$XDG_RUNTIME_DIR"

  local resources=$folder/Applications/ChatGPT.app/Contents/Resources node
  node=$(command -v node) || { echo "demo computer: no node on PATH" >&2; return 1; }
  mkdir -p "$resources/cua_node/bin"
  ln -s "$node" "$resources/cua_node/bin/node"
  printf '#!/bin/sh\necho codex-cli 0.0.0\n' >"$resources/codex"
  chmod 755 "$resources/codex"

  coproc DEMO_BED { "$build/tests/velmo-testbed" --demo "${bed_args[@]}" --log "$folder/testbed.log"; }
  demo_bed_pid=$DEMO_BED_PID
  local ready
  read -r -t 30 ready <&"${DEMO_BED[0]}" || { echo "demo computer: the test bed did not start" >&2; return 1; }
  demo_bed_url=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$ready")
  local ca
  ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca_file)' "$ready")

  # The browser: a link to the sign-in page is followed (the page signs in at once) and the
  # application's callback it leads to goes to a later launch, which hands it to the running
  # application; any other link is only written down.
  cat >"$folder/browser" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>'$demo_opened'
case "\$1" in
  '$demo_bed_url/authorize?'*)
    [ '$browser' = answer ] || exit 0
    callback=\$(curl -sS --max-time 30 --cacert '$ca' -o /dev/null -w '%{redirect_url}' "\$1") || exit 1
    '$demo_app' "\$callback" >/dev/null 2>&1 &
    ;;
esac
SCRIPT
  chmod 755 "$folder/browser"

  export VELMO_TEST_HUB_URL=$demo_bed_url/api/v1/ VELMO_TEST_SIGN_IN_URL=$demo_bed_url/authorize
  export VELMO_TEST_PUBLIC_API_URL=$demo_bed_url VELMO_TEST_RELAY_URL=$demo_bed_url
  export VELMO_TEST_DOWNLOAD_URL=$demo_bed_url VELMO_TEST_CA_FILE=$ca
  export VELMO_TEST_APPLICATIONS_DIR=$folder/Applications VELMO_TEST_OPENER=$folder/browser
}

demo_computer_store_session() {
  printf '%s' '{"access_token":"demo-access-token","refresh_token":"demo-refresh-token","expires_in":3600}' |
    secret-tool store --label=app.velmo.desktop.hub-session xdg:schema velmo.GenericPassword \
      service app.velmo.desktop.hub-session account session
}

demo_computer_stop() {
  if [[ -n ${demo_app:-} ]]; then
    "$(dirname "$demo_app")/macos-tools/launchctl" bootout "gui/$(id -u)/app.velmo.desktop.agent" \
      >/dev/null 2>&1 || true
  fi
  if [[ -n ${demo_bed_pid:-} ]]; then
    kill "$demo_bed_pid" 2>/dev/null || true
    wait "$demo_bed_pid" 2>/dev/null || true
    demo_bed_pid=""
  fi
}
