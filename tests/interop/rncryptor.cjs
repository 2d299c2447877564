// The archive container's peer: encrypts, decrypts and times containers with rncryptor-node.
// Reads a JSON list of requests on standard input and writes the list of answers on standard
// output, in order (texts and containers in Base64):
//   {op: "encrypt", plain, password}          -> {data}
//   {op: "decrypt", data, password}           -> {plain}, or {failed: true} when the HMAC differs
//   {op: "bench", plain, password, rounds}    -> {nsPerRound} (one encrypt and decrypt per round)
// Passwords are JavaScript strings handed over as their UTF-8 bytes.
'use strict';
const RNCryptor = require('rncryptor-node');

function answer(req) {
  const password = () => Buffer.from(req.password, 'utf8');
  switch (req.op) {
    case 'encrypt':
      return { data: RNCryptor.Encrypt(Buffer.from(req.plain, 'base64'), password()) };
    case 'decrypt': {
      const plain = RNCryptor.Decrypt(req.data, password());
      return plain === undefined ? { failed: true } : { plain: plain.toString('base64') };
    }
    case 'bench': {
      const plain = Buffer.from(req.plain, 'base64');
      const start = process.hrtime.bigint();
      for (let i = 0; i < req.rounds; i++) {
        const back = RNCryptor.Decrypt(RNCryptor.Encrypt(plain, password()), password());
        if (!back || !back.equals(plain)) throw new Error('round trip lost data');
      }
      return { nsPerRound: Number(process.hrtime.bigint() - start) / req.rounds };
    }
    default:
      throw new Error('unknown request ' + req.op);
  }
}

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const requests = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  process.stdout.write(JSON.stringify(requests.map(answer)));
});
