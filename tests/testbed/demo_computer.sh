# shellcheck shell=bash
# A scratch computer for the test build of the application against the test bed's demo account
# (testbed/demo.h): a fresh home, login-session folder and launchd root under one folder, an
# applications folder holding a copy of the built application (so that an update replaces the
# copy, never the build) and a ChatGPT that opens, the test bed itself, and a stand-in for the
# system opener (xdg-open) that the sign-in page and downloaded installers are handed to. The application
# keeps its compiled-in addresses: the test hooks route their hosts to the bed, whose
# certificate names them. The bed's update feed offers the next version: the same bundle
# declaring that version, signed with a key made here, which only this computer's application
# trusts. Nothing of the user's own home, keyring or launchd is touched. Sourced, never run;
# used by scripts/run --testbed and the real window's tests, each inside a private D-Bus session
# with its own keyring (scripts/with-test-session), which scripts/run --testbed starts in the
# computer (demo_computer_enter) so that the session's services keep their files there too.
#
#   demo_computer_missing <build folder>
#       Prints each file the demo runs or copies that the build folder lacks, one a line and
#       relative to the folder, as its velmo-demo-files.txt names them (the velmo-demo target
#       builds them all), or the files of a configured folder that it lacks; false when it
#       lacks any. demo_computer_start refuses such a folder.
#   demo_computer_enter <folder>
#       Makes the computer's home, runtime folder and temporary folder in <folder> (which must
#       exist) and exports HOME, XDG_RUNTIME_DIR and TMPDIR for them, the other XDG folders
#       following HOME, so that whatever starts from here on (a session bus and the services it
#       starts, a keyring) keeps its files in the computer. demo_computer_start does it too.
#   demo_computer_start <folder> <build folder> <opener: answer|record> [<bed script>...]
#       Makes the computer in <folder> (which must exist and hold no more than
#       demo_computer_enter made there) and starts the test bed; exports VELMO_LAUNCHD_ROOT and
#       the VELMO_TEST_* variables of the test build; bed scripts (velmo-testbed --script) add
#       their routes to the bed's and may change what the demo serves. The opener stand-in
#       writes each link or file it is asked to open to <folder>/opened, one a line; "answer"
#       also signs in at once when the link is the hub's sign-in page, following it and handing
#       the link it leads to to a later launch of the application, as a browser would.
#   demo_computer_store_session
#       Stores the demo account's hub session in the keyring, as a sign-in would have.
#   demo_computer_stop
#       Ends what the application may have started (its background service, the demo's
#       ChatGPT) and the test bed.
#
# Sets demo_app (the test build in the computer's applications folder), demo_bed_url (the bed's
# own address), demo_opened, demo_version (the application's version) and demo_update_version
# (the version the feed offers).

demo_computer_missing() {
  local build=$1 file complete=true
  for file in CMakeCache.txt velmo-demo-files.txt; do
    [[ -f $build/$file ]] || { echo "$file"; complete=false; }
  done
  $complete || return 1
  while IFS= read -r file; do
    [[ -n $file && ! -e $build/$file ]] || continue
    echo "$file"
    complete=false
  done <"$build/velmo-demo-files.txt"
  $complete
}

demo_computer_enter() {
  local folder=$1
  export HOME=$folder/home XDG_RUNTIME_DIR=$folder/run TMPDIR=$folder/tmp
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
  mkdir -p "$HOME" "$TMPDIR" || return 1
  [[ -d $XDG_RUNTIME_DIR ]] || mkdir -m 700 "$XDG_RUNTIME_DIR"
}

demo_computer_start() {
  local folder=$1 build=$2 opener=$3 bed_args=() script
  shift 3
  for script; do bed_args+=(--script "$script"); done
  local bundle_name="Velmo Desktop.app"
  local applications=$folder/Applications
  demo_app="$applications/$bundle_name/Contents/MacOS/velmo-desktop-testable"
  demo_chatgpt=$applications/ChatGPT.app/Contents/MacOS/ChatGPT
  demo_opened=$folder/opened
  demo_computer_enter "$folder" ||
    { echo "demo computer: its folders could not be made" >&2; return 1; }
  export VELMO_LAUNCHD_ROOT=$folder/launchd
  # The application keeps its compiled-in addresses: the bed answers for their hosts.
  unset VELMO_TEST_HUB_URL VELMO_TEST_SIGN_IN_URL VELMO_TEST_PUBLIC_API_URL VELMO_TEST_RELAY_URL \
    VELMO_TEST_DOWNLOAD_URL VELMO_TEST_UPDATE_FEED_URL
  mkdir -p "$VELMO_LAUNCHD_ROOT" "$applications"

  local node fake_chatgpt=$build/tests/velmo-fake-chatgpt missing
  node=$(command -v node) || { echo "demo computer: no node on PATH" >&2; return 1; }
  missing=$(demo_computer_missing "$build") || {
    echo "demo computer: $build lacks ${missing//$'\n'/, }" >&2
    return 1
  }
  cp -a "$build/$bundle_name" "$applications/" ||
    { echo "demo computer: the built application could not be copied" >&2; return 1; }

  # ChatGPT, an older version than the catalog's: it runs the Codex that CODEX_CLI_PATH names,
  # as the real one does, and its agent runtime's Node.js is this machine's.
  local chatgpt=$applications/ChatGPT.app/Contents
  mkdir -p "$chatgpt/MacOS" "$chatgpt/Resources/cua_node/bin"
  cat >"$chatgpt/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.openai.chat</string>
	<key>CFBundleExecutable</key>
	<string>ChatGPT</string>
	<key>CFBundleName</key>
	<string>ChatGPT</string>
	<key>CFBundleShortVersionString</key>
	<string>1.2025.1</string>
</dict>
</plist>
PLIST
  cp "$fake_chatgpt" "$chatgpt/MacOS/ChatGPT"
  # The stand-in is ChatGPT's Codex too when its name says so; asked for its version, it answers.
  cat >"$chatgpt/Resources/codex" <<'SCRIPT'
#!/bin/bash
if [[ ${1:-} == --version ]]; then echo "codex-cli 0.0.0"; exit 0; fi
exec -a codex "$(dirname "$0")/../MacOS/ChatGPT" "$@"
SCRIPT
  chmod 755 "$chatgpt/Resources/codex"
  ln -s "$node" "$chatgpt/Resources/cua_node/bin/node"

  demo_make_update "$folder" "$build" "$bundle_name" || return 1
  coproc DEMO_BED {
    "$build/tests/velmo-testbed" --demo --script "$folder/update.json" "${bed_args[@]}" \
      --log "$folder/testbed.log"
  }
  demo_bed_pid=$DEMO_BED_PID
  local ready
  read -r -t 60 ready <&"${DEMO_BED[0]}" || { echo "demo computer: the test bed did not start" >&2; return 1; }
  # shellcheck disable=SC2034 # read by the scripts that source this
  demo_bed_url=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$ready")
  local ca port host routes=""
  ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca_file)' "$ready")
  port=$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$ready")
  for host in hub.velmo.example api.velmo.example relay.velmo.example download.velmo.example; do
    routes+="${routes:+,}$host:443:127.0.0.1:$port"
  done

  # The system opener (xdg-open, which the open stand-in also hands files and links to): a
  # link to the sign-in page is followed (the page signs in at once) and the application's
  # callback it leads to goes to a later launch, which hands it to the running application;
  # any other link or file is only written down.
  mkdir -p "$folder/bin"
  cat >"$folder/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>'$demo_opened'
case "\$1" in
  'https://hub.velmo.example/authorize?'*)
    [ '$opener' = answer ] || exit 0
    callback=\$(curl -sS --max-time 30 --cacert '$ca' --connect-to '::127.0.0.1:$port' \\
      -o /dev/null -w '%{redirect_url}' "\$1") || exit 1
    '$demo_app' "\$callback" >/dev/null 2>&1 &
    ;;
esac
SCRIPT
  chmod 755 "$folder/bin/xdg-open"

  export VELMO_TEST_CA_FILE=$ca VELMO_TEST_CONNECT_TO=$routes
  VELMO_TEST_UPDATE_KEY=$(base64 -w0 "$folder/update.pub")
  export VELMO_TEST_UPDATE_KEY
  export VELMO_TEST_APPLICATIONS_DIR=$applications VELMO_TEST_OPENER=$folder/bin/xdg-open
  export PATH=$folder/bin:$PATH
}

# The update the feed offers: a copy of the bundle that declares the next patch version (in its
# Info.plist, and to the test build in Contents/Resources/testable-version), packed and signed
# with minisign by a key made for this computer; and the bed script serving both.
demo_make_update() {
  local folder=$1 build=$2 bundle_name=$3
  demo_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [[ $demo_version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] ||
    { echo "demo computer: no version in $build/CMakeCache.txt" >&2; return 1; }
  demo_update_version=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))

  local stage=$folder/update-stage
  mkdir -p "$stage"
  cp -a "$build/$bundle_name" "$stage/" || return 1
  mkdir -p "$stage/$bundle_name/Contents/Resources"
  printf '%s\n' "$demo_update_version" >"$stage/$bundle_name/Contents/Resources/testable-version"
  node - "$stage/$bundle_name/Contents/Info.plist" "$demo_update_version" <<'JS' || return 1
// Sets the bundle's two version keys in its XML property list, or writes one with them.
const fs = require("node:fs");
const [file, version] = process.argv.slice(2);
let text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
if (!text.includes("<dict>")) {
  text = '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    '<plist version="1.0">\n<dict>\n' +
    "\t<key>CFBundleIdentifier</key>\n\t<string>app.velmo.desktop</string>\n" +
    "\t<key>CFBundleName</key>\n\t<string>Velmo Desktop</string>\n" +
    "\t<key>CFBundleExecutable</key>\n\t<string>velmo-desktop</string>\n" +
    "</dict>\n</plist>\n";
}
for (const key of ["CFBundleShortVersionString", "CFBundleVersion"]) {
  const entry = new RegExp(`(<key>${key}</key>\\s*<string>)[^<]*(</string>)`);
  if (entry.test(text)) {
    text = text.replace(entry, `$1${version}$2`);
  } else {
    const end = text.lastIndexOf("</dict>");
    text = text.slice(0, end) + `\t<key>${key}</key>\n\t<string>${version}</string>\n` + text.slice(end);
  }
}
fs.writeFileSync(file, text);
JS
  local package=$folder/update.app.tar.gz
  tar -czf "$package" -C "$stage" "$bundle_name" || return 1
  rm -rf "$stage"
  minisign -G -W -p "$folder/update.pub" -s "$folder/update.key" >/dev/null || return 1
  minisign -S -s "$folder/update.key" -m "$package" -x "$package.minisig" \
    -t "Velmo Desktop $demo_update_version" >/dev/null || return 1

  # The package goes out in about 40 pieces, so the dialog's percent moves for a few seconds.
  local path=/desktop/updater/Velmo-Desktop-$demo_update_version.app.tar.gz size piece
  size=$(stat -c %s "$package")
  piece=$(((size + 39) / 40))
  cat >"$folder/update.json" <<JSON
{"routes": [
  {"method": "GET", "path": "/desktop/updater/latest.json",
   "answer": {"json": {"version": "$demo_update_version",
                       "notes": "Velmo Desktop $demo_update_version (demo): the same application, declaring the next version.",
                       "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
                       "platforms": {"darwin-aarch64-app": {
                         "signature": "$(base64 -w0 "$package.minisig")",
                         "url": "https://download.velmo.example$path"}}}}},
  {"method": "GET", "path": "$path",
   "answer": {"headers": {"Content-Type": "application/gzip"}, "body_file": "$package",
              "pieces": {"bytes": $piece, "delay_ms": 60}}}
]}
JSON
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
  # The demo's ChatGPT runs in a session of its own, as the system starts applications; its
  # Codex bridge and Codex end with it.
  if [[ -n ${demo_chatgpt:-} ]]; then
    local proc
    # -ef compares the files themselves, so no program runs for each process.
    for proc in /proc/[0-9]*; do
      [[ $proc/exe -ef $demo_chatgpt ]] && kill "${proc#/proc/}" 2>/dev/null
    done
  fi
  if [[ -n ${demo_bed_pid:-} ]]; then
    kill "$demo_bed_pid" 2>/dev/null || true
    wait "$demo_bed_pid" 2>/dev/null || true
    demo_bed_pid=""
  fi
}
