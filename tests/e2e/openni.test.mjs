// An OpenNI2 camera end to end: the service on "openni:" served by Debian's own libOpenNI2,
// which loads our test driver (the simulator presented as an OpenNI2 device) from a temporary
// folder; the zone on the walker's path counts the entry and the exit. The system's OpenNI2
// files are never touched.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { binaryDir, curl, liveCamera, Service, Sim, stopAll, waitUntil } from "./support.mjs";

const systemLibrary = "/usr/lib/x86_64-linux-gnu/libOpenNI2.so.0";
const driver = path.join(binaryDir, "sensors/libDepthwatchSimDriver.so");
const suppressions = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../sensors/openni.lsan.supp");

let sim;
let service;
let openniFolder;
const saved = {};

// The walker goes from x = -2000 to 2000 and back along y = 4000; the zone covers the middle.
const zone = { Zone: "Middle", Enabled: true, X1: -500, X2: 500, Y1: 2500, Y2: 5500, Z1: 1000, Z2: 2300 };

// libOpenNI2 finds its drivers in OpenNI2/Drivers beside its own file: a copy of it with our
// driver and nothing else, put first on LD_LIBRARY_PATH of the programs started here.
function makeOpenNiFolder() {
    const folder = mkdtempSync(path.join(tmpdir(), "dw_openni_"));
    mkdirSync(path.join(folder, "OpenNI2/Drivers"), { recursive: true });
    copyFileSync(realpathSync(systemLibrary), path.join(folder, "libOpenNI2.so.0"));
    copyFileSync(driver, path.join(folder, "OpenNI2/Drivers/libDepthwatchSimDriver.so.0"));
    return folder;
}

function setEnvironment(values) {
    for (const [key, value] of Object.entries(values)) {
        saved[key] = process.env[key];
        process.env[key] = value;
    }
}

before(async () => {
    assert.ok(existsSync(systemLibrary), "libopenni2-0 is installed");
    assert.ok(existsSync(driver), `the test driver is built: ${driver}`);
    openniFolder = makeOpenNiFolder();
    sim = await Sim.start(0, ["--people", "0", "--walk", "-2000,4000,2000,4000,1000",
        "--no-people-records", "--fov", "70,55"]);
    setEnvironment({
        LD_LIBRARY_PATH: openniFolder,
        DEPTHWATCH_SIM_CAMERA: `127.0.0.1:${sim.port}`,
        DEPTHWATCH_SIM_CAMERA_NO_IR: "0",
        LSAN_OPTIONS: `suppressions=${suppressions}`,
    });
    service = await Service.start({
        config: {
            CONFIG: { PeopleSource: "depth", ZoneCount: 1 },
            SENSOR_001: { ...liveCamera(0), IpAddress: "openni:" },
            ZONE_001: zone,
        },
    });
});

after(async () => {
    await stopAll(service, sim);
    for (const [key, value] of Object.entries(saved)) {
        if (value === undefined) delete process.env[key];
        else process.env[key] = value;
    }
    if (openniFolder) rmSync(openniFolder, { recursive: true, force: true });
});

test("a zone on the walker's path counts the entry and the exit through an OpenNI2 camera", async (t) => {
    let polls = 0;
    const answer = await waitUntil(async () => {
        const reply = await curl(service.port, "/json?[zones][humans]");
        if (reply.status !== 200) return false;
        const now = JSON.parse(reply.body);
        if (now.zones === undefined) return false;
        polls += 1;
        const middle = now.zones[0];
        assert.ok(middle.humanCount >= 0 && middle.humanCount <= 1, `humanCount ${middle.humanCount}`);
        assert.equal(middle.enter[0] - middle.exit[0], middle.humanCount);
        return middle.enter[0] >= 1 && middle.exit[0] >= 1 ? now : false;
    }, 60000, "the walker to enter and leave the zone", 100);
    assert.equal(answer.zones[0].enter[0], answer.zones[0].exit[0] + answer.zones[0].humanCount);
    assert.doesNotMatch(service.output, /ERROR/);
    t.diagnostic(`${polls} status answers before the entry and the exit`);
});
