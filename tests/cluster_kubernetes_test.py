"""The Kubernetes recipe of docs/batches.md, without a cluster: its manifests
are read from the document, each Job's volumes are laid out in a temporary
folder as the kubelet lays them out (a Secret volume's files are symbolic
links into a hidden folder and belong to root; fsGroup makes them group
readable; a subPath mount is the file itself), its init containers run, and
then its container's command for every index, as the pod's user. The
outputs must decrypt to their sources, and the layouts that the document warns
about must be refused with their reasons.
Usage: cluster_kubernetes_test.py VANTORELL SOURCE_DIR"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    print("SKIPPED: no PyYAML: apt-get install python3-yaml")
    sys.exit(77)

vantorell, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
if os.getuid() != 0:
    print("SKIPPED: the pods' users and the Secret's owner need root")
    sys.exit(77)
failures = []
passed = 0


def check(name, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(name)
        print(f"FAILED: {name} {detail}", file=sys.stderr)


with open(os.path.join(source, "docs", "batches.md"), encoding="utf-8") as doc:
    text = doc.read()
manifests = [d for block in re.findall(r"^```yaml\n(.*?)^```", text, re.S | re.M)
             for d in yaml.safe_load_all(block)]
jobs = [m for m in manifests if m["kind"] == "Job"]
claims = [m for m in manifests if m["kind"] == "PersistentVolumeClaim"]
check("two Jobs: as root, and as a user with an init container", len(jobs) == 2)
check("the data claim is ReadWriteMany",
      len(claims) == 1 and claims[0]["spec"]["accessModes"] == ["ReadWriteMany"])
key_line = re.search(r"^kubectl create secret generic (\S+) --from-file=key=", text, re.M)
check("the document says how to make the Secret", key_line is not None)

tmp = tempfile.mkdtemp()
os.chmod(tmp, 0o711)
try:
    subprocess.run([vantorell, "keygen", f"{tmp}/key"], check=True, stdout=subprocess.DEVNULL)
    photos = f"{tmp}/photos"
    for sub in ("a", "b"):
        os.makedirs(f"{photos}/{sub}")
    for i in range(12):
        subprocess.run(["/usr/bin/python3", f"{source}/tests/windows/random_bmp.py", str(9 + i),
                        str(5 + i), str(i), f"{photos}/{'ab'[i % 2]}/p{i}.bmp"], check=True)
    bin_dir = f"{tmp}/bin"
    os.mkdir(bin_dir)
    # A copy, not a link: the pods' users may not enter the build tree's folders.
    shutil.copy(vantorell, f"{bin_dir}/vantorell")

    def secret_volume(folder, mode, group):
        """A Secret volume as the kubelet writes it: KEY -> ..data/KEY, ..data -> a
        timestamped folder, files of root and GROUP with MODE (fsGroup adds group read)."""
        data = f"{folder}/..2026_01_01_00_00_00.000000001"
        os.makedirs(data)
        shutil.copy(f"{tmp}/key", f"{data}/key")
        os.chown(f"{data}/key", 0, group)
        os.chmod(f"{data}/key", mode)
        os.symlink(os.path.basename(data), f"{folder}/..data")
        os.symlink("..data/key", f"{folder}/key")
        os.chmod(folder, 0o1777)

    def run_as(user, group, args, env):
        return subprocess.run(args, env=env, user=user, group=group, extra_groups=[group],
                              capture_output=True, text=True, timeout=120)

    for job in jobs:
        job_body = job["spec"]
        pod = job_body["template"]["spec"]
        context = pod.get("securityContext", {})
        user, group = context.get("runAsUser", 0), context.get("runAsGroup", 0)
        fs_group = context.get("fsGroup")
        name = f"Job as user {user}"
        root = f"{tmp}/{name.replace(' ', '_')}"
        # Volumes, by name: where each one's tree lives here.
        volumes = {}
        for volume in pod["volumes"]:
            folder = f"{root}/volumes/{volume['name']}"
            os.makedirs(folder)
            volumes[volume["name"]] = folder
            if "secret" in volume:
                check(f"{name}: the Secret is the one the document makes",
                      key_line and volume["secret"]["secretName"] == key_line.group(1))
                mode = volume["secret"].get("defaultMode", 0o644)
                if fs_group is not None:
                    mode |= 0o040
                secret_volume(folder, mode, fs_group if fs_group is not None else 0)
            elif "emptyDir" in volume:
                os.chown(folder, 0, fs_group if fs_group is not None else 0)
                os.chmod(folder, 0o2777 if fs_group is not None else 0o777)
            else:  # the shared data volume
                shutil.copytree(photos, f"{folder}/photos")
                for top, dirs, files in os.walk(folder):
                    for entry in [top] + [os.path.join(top, f) for f in files]:
                        os.chown(entry, 0, fs_group if fs_group is not None else 0)
                    os.chmod(top, 0o2775)

        def mounts(container):
            """Maps the container's paths to ours: (container path, our path) pairs,
            longest first. A subPath mount is the file itself, resolved."""
            pairs = []
            for mount in container.get("volumeMounts", []):
                ours = volumes[mount["name"]]
                if "subPath" in mount:
                    resolved = f"{root}/subpath/{mount['name']}/{mount['subPath']}"
                    os.makedirs(os.path.dirname(resolved), exist_ok=True)
                    real = os.path.realpath(f"{ours}/{mount['subPath']}")
                    shutil.copy2(real, resolved)
                    st = os.stat(real)
                    os.chown(resolved, st.st_uid, st.st_gid)
                    ours = resolved
                pairs.append((mount["mountPath"], ours))
            return sorted(pairs, key=lambda p: -len(p[0]))

        def local(value, pairs):
            """VALUE with each container path that starts a path replaced, in one pass."""
            paths = dict(pairs)
            pattern = "|".join(re.escape(theirs) for theirs, _ in pairs)
            return re.sub(rf"(?<![\w./-])({pattern})(?![\w.-])", lambda m: paths[m.group(1)], value)

        for init in pod.get("initContainers", []):
            pairs = mounts(init)
            done = run_as(user, group, [local(arg, pairs) for arg in init["command"]],
                          {"PATH": "/usr/bin:/bin"})
            check(f"{name}: init container {init['name']}", done.returncode == 0, done.stderr)
        container = pod["containers"][0]
        pairs = mounts(container)
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin"}
        env.update({e["name"]: local(e["value"], pairs) for e in container.get("env", [])})
        key = env.get("VANTORELL_KEY_FILE", "")
        st = os.lstat(key) if os.path.lexists(key) else None
        check(f"{name}: the key the container sees is a plain file of mode 0600 or 0400",
              st is not None and stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) in (0o600, 0o400),
              key)
        command = [local(arg, pairs) for arg in container["command"]]
        shards = re.search(r"--shard \$JOB_COMPLETION_INDEX/(\d+)", container["command"][-1])
        check(f"{name}: one shard a completion",
              shards is not None and int(shards.group(1)) == job_body["completions"])
        for index in range(job_body["completions"]):
            done = run_as(user, group, command, dict(env, JOB_COMPLETION_INDEX=str(index)))
            if done.returncode != 0:
                check(f"{name}: index {index}", False, done.stderr)
                break
        else:
            check(f"{name}: every index", True)
        data = volumes["data"]
        plain = f"{root}/plain"
        done = subprocess.run([vantorell, "-k", f"{tmp}/key", "decrypt", "-q", "--no-check", "-r",
                               "-o", plain, f"{data}/out/photos"], capture_output=True, text=True)
        same = subprocess.run(["diff", "-r", photos, f"{plain}/photos"], capture_output=True, text=True)
        check(f"{name}: every output decrypts to its source",
              done.returncode == 0 and same.returncode == 0, done.stderr + same.stdout)

    # What the document warns about, as the pod's user would meet it.
    bad = f"{tmp}/bad"
    cases = [  # (case, the key path, the reason)
        ("a Secret volume's file, not through subPath", "secret/key", "is not a regular file"),
        ("a Secret file made group readable by fsGroup", "secret/..data/key", "can be read by group"),
    ]
    secret_volume(f"{bad}/secret", 0o440, 1000)
    for case, path, reason in cases:
        done = run_as(0, 0, [vantorell, "-k", f"{bad}/{path}", "encrypt", f"{photos}/a/p0.bmp",
                             f"{bad}/out.bmp"], {"PATH": "/usr/bin:/bin"})
        check(f"refused: {case}", done.returncode != 0 and reason in done.stderr, done.stderr)
finally:
    shutil.rmtree(tmp)
print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
