// The S3-compatible test server: node server.cjs PORT FOLDER BUCKET ACCESS_KEY SECRET_KEY.
// Listens on 127.0.0.1 only, checks every request's signature version 4 against the one key pair
// given, and keeps its objects in FOLDER. Prints "ready" once it listens.
const S3rver = require('@20minutes/s3rver');
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account');

const [port, directory, bucket, accessKey, secretKey] = process.argv.slice(2);
// Only the key pair of this run signs; the package's built-in one is taken away.
DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);

const server = new S3rver({
  port: Number(port),
  address: '127.0.0.1',
  directory,
  silent: true,
  vhostBuckets: false,
  configureBuckets: [{ name: bucket }],
});
server.run().then(
  () => console.log('ready'),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
